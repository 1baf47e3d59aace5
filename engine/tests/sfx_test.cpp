/*
 * Tests the built-in sound effects and the WAV decoder. check_wave reads each generated file from
 * ORVELLE_SOUNDS_DIR and rebuilds its expected 44-byte header with the Wave builder. It then
 * checks the file's length, silent ends, exact peak, and the point where the sound last exceeds 1
 * %. The BuiltinSounds tests call load, load_set and place: a name always returns the same shared
 * sound, only key styles carry space and enter sounds, and events map to hits with bounded rate
 * and gain. DecodeWav feeds hand-built byte vectors to decode_wav, whose output is two interleaved
 * channels at 48 kHz.
 */
#include "orvelle_engine/sfx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sfx = orvelle_engine::sfx;

namespace {

// A missing file leaves the stream failed, so this returns an empty vector and the size assertion
// in check_wave reports it.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A WAVE file built chunk by chunk.
struct Wave {
    // The RIFF size field stays zero and nothing patches it; the DecodeWav cases that succeed show
    // decode_wav accepts that.
    std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    // Writes little-endian, low byte first, as WAVE requires.
    Wave& u16(std::uint16_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        return *this;
    }
    // Writes the low half first, so 0x12345678 becomes bytes 78 56 34 12.
    Wave& u32(std::uint32_t v) {
        return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16));
    }
    // Copies exactly four characters, so every tag must be four long.
    Wave& tag(const char* t) {
        bytes.insert(bytes.end(), t, t + 4);
        return *this;
    }
    // Writes a 16-byte PCM format chunk with derived rates: fmt(1, 44100, 16) gives byte rate
    // 88200 and block align 2, while fmt(2, 48000, 16) gives 192000 and 4.
    Wave& fmt(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        return tag("fmt ")
            .u32(16)
            .u16(1)
            .u16(channels)
            .u32(rate)
            .u32(rate * channels * bits / 8)
            .u16(static_cast<std::uint16_t>(channels * bits / 8))
            .u16(bits);
    }
    // The size counts two bytes per sample and needs no pad byte, since it is always even.
    Wave& data(const std::vector<std::int16_t>& samples) {
        tag("data").u32(static_cast<std::uint32_t>(samples.size() * 2));
        for (auto s : samples)
            u16(static_cast<std::uint16_t>(s));
        return *this;
    }
};

struct Built {
    const char* prefix;
    int variants;
    int samples;     // of the plain variants
    double fade_ms;  // the table's decay time
};

// At 44100 Hz, 7938 samples are 180 ms and 6174 are 140 ms.
const Built kStyles[] = {
    {"click-classic-", 3, 7938, 115}, {"click-crisp-", 3, 7938, 67}, {"click-soft-", 3, 7938, 93},
    {"key-mechanical-", 5, 6174, 80}, {"key-soft-", 5, 6174, 62},    {"key-thock-", 5, 6174, 114},
};

// The generated files: canonical header, exact length, peak, zero ends, and
// the sound dies away by the style's decay time.
void check_wave(const std::string& name, int samples, double fade_ms) {
    SCOPED_TRACE(name);
    const auto b = read_file(std::filesystem::path(ORVELLE_SOUNDS_DIR) / (name + ".wav"));
    // The 44-byte canonical header is followed only by mono 16-bit samples.
    ASSERT_EQ(b.size(), 44u + 2u * static_cast<unsigned>(samples));
    Wave header;
    // Clearing drops the preset prefix, so the RIFF size, which is the file length minus 8, can be
    // written explicitly.
    header.bytes.clear();
    header.tag("RIFF")
        .u32(static_cast<std::uint32_t>(b.size() - 8))
        .tag("WAVE")
        .fmt(1, 44100, 16)
        .tag("data")
        .u32(static_cast<std::uint32_t>(samples * 2));
    EXPECT_TRUE(std::equal(header.bytes.begin(), header.bytes.end(), b.begin()));
    std::vector<int> s(static_cast<std::size_t>(samples));
    // Casting the combined bytes to int16_t sign-extends negative samples.
    for (int i = 0; i < samples; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
            b[44 + 2 * static_cast<std::size_t>(i)] | b[45 + 2 * static_cast<std::size_t>(i)] << 8);
    EXPECT_EQ(s.front(), 0);
    EXPECT_EQ(s.back(), 0);
    int peak = 0;
    int last_loud = 0;
    for (int i = 0; i < samples; ++i) {
        peak = std::max(peak, std::abs(s[static_cast<std::size_t>(i)]));
        // 262 is 1 % of the expected peak of 26213.
        if (std::abs(s[static_cast<std::size_t>(i)]) > 262)
            last_loud = i;  // above 1 %
    }
    EXPECT_EQ(peak, 26213);
    // For example, index 4410 is 100 ms.
    const double last_loud_ms = last_loud * 1000.0 / 44100.0;
    EXPECT_LE(last_loud_ms, fade_ms);
    // The lower bound fails a sound that dies well before its style's decay time.
    EXPECT_GE(last_loud_ms, fade_ms * 0.4);
}

}  // namespace

TEST(BuiltinSounds, GeneratedFilesHaveTheTablesFormat) {
    for (const Built& style : kStyles) {
        for (int i = 0; i < style.variants; ++i)
            check_wave(style.prefix + std::to_string(i), style.samples, style.fade_ms);
        // Only the five-variant key styles have enter and space files of 8820 samples (200 ms);
        // key-mechanical's use a 94 ms decay instead of 80.
        if (style.variants == 5) {
            const double fade = std::string(style.prefix) == "key-mechanical-" ? 94 : style.fade_ms;
            check_wave(std::string(style.prefix) + "enter", 8820, fade);
            check_wave(std::string(style.prefix) + "space", 8820, fade);
        }
    }
}

// Resampling 44100 to 48000 Hz scales lengths: 7938 gives 8640, 6174 gives 6720 and 8820 gives
// 9600, with two floats per frame.
TEST(BuiltinSounds, DecodedLengthsAfterResampling) {
    const struct {
        const char* name;
        std::size_t frames;
    } cases[] = {{"click-crisp-1", 8640}, {"key-soft-4", 6720}, {"key-thock-space", 9600}};
    for (const auto& c : cases) {
        const auto sound = sfx::load(c.name);
        ASSERT_TRUE(sound) << c.name;
        EXPECT_EQ(sound->size(), 2 * c.frames) << c.name;
    }
    EXPECT_EQ(sfx::load("click-crisp-1"), sfx::load("click-crisp-1"));  // decoded once, shared
    // Names must match exactly: an unknown style and a trailing space both fail.
    EXPECT_FALSE(sfx::load("click-none-0"));
    EXPECT_FALSE(sfx::load("click-crisp-1 "));
}

TEST(BuiltinSounds, SetsByStyle) {
    const auto click = sfx::load_set("click", "soft");
    EXPECT_EQ(click.variants.size(), 3u);
    EXPECT_FALSE(click.space);
    EXPECT_FALSE(click.enter);

    const auto thock = sfx::load_set("key", "thock");
    ASSERT_EQ(thock.variants.size(), 5u);
    EXPECT_EQ(thock.space, sfx::load("key-thock-space"));
    EXPECT_EQ(thock.enter, sfx::load("key-thock-enter"));
    EXPECT_EQ(thock.variants[2], sfx::load("key-thock-2"));

    // An unknown style gives an empty set, and placing any event on it yields no hits.
    const auto none = sfx::load_set("key", "glass");
    EXPECT_TRUE(none.variants.empty());
    EXPECT_FALSE(none.space);
    const sfx::Event event{100.0, 0};
    EXPECT_TRUE(sfx::place(none, {&event, 1}).empty());
}

TEST(BuiltinSounds, PlacingEvents) {
    const auto set = sfx::load_set("key", "mechanical");
    // The second field picks the sound: 1 space, 2 enter, and other values a hashed plain variant.
    const std::vector<sfx::Event> events{{1000.0, 0}, {100.0, 0}, {100.04, 0}, {100.0, 0}, {0.0, 0},
                                         {250.0, 1},  {250.0, 2}, {250.0, 3},  {250.0, 4}};
    const auto hits = sfx::place(set, events);
    ASSERT_EQ(hits.size(), events.size());
    // 1000 ms at 48 frames per millisecond is frame 48000.
    EXPECT_EQ(hits[0].start, 48000);
    for (int i : {2, 3}) {  // same tenth of a millisecond: the same hit
        EXPECT_EQ(hits[i].sound, hits[1].sound);
        EXPECT_EQ(hits[i].rate, hits[1].rate);
        EXPECT_EQ(hits[i].gain, hits[1].gain);
    }
    // The preview's event: first variant, slowest rate, gain from the +17 ms hash.
    EXPECT_EQ(hits[4].sound, set.variants[0]);
    EXPECT_EQ(hits[4].rate, 0.96);
    EXPECT_NEAR(hits[4].gain, 0.8318, 1e-4);
    EXPECT_EQ(hits[5].sound, sfx::load("key-mechanical-space"));
    EXPECT_EQ(hits[6].sound, sfx::load("key-mechanical-enter"));
    EXPECT_EQ(hits[7].sound, hits[8].sound);  // delete and tab: the hashed plain variant
    EXPECT_NE(hits[7].sound, hits[5].sound);
    for (const auto& hit : hits) {
        EXPECT_GE(hit.rate, 0.96);
        EXPECT_LT(hit.rate, 1.04);
        EXPECT_GE(hit.gain, 0.82f);
        EXPECT_LE(hit.gain, 1.0f);
    }

    // A space-bar event in a set without a space sound plays the first variant.
    sfx::SoundSet plain{.variants = set.variants, .space = set.variants[0], .enter = nullptr};
    const std::vector<sfx::Event> spaces{{3.3, 1}, {71.9, 1}, {523.4, 1}};
    for (const auto& hit : sfx::place(plain, spaces))
        EXPECT_EQ(hit.sound, set.variants[0]);

    // Times that are not numbers or out of range place a hit without undefined behaviour.
    const std::vector<sfx::Event> odd{{std::nan(""), 0}, {1e300, 0}, {-1e300, 2}};
    const auto odd_hits = sfx::place(set, odd);
    ASSERT_EQ(odd_hits.size(), 3u);
    EXPECT_FALSE(odd_hits[0].sound);  // plays nothing
    EXPECT_TRUE(odd_hits[2].sound);
    EXPECT_EQ(odd_hits[1].start, INT64_MAX);
}

TEST(DecodeWav, Files) {
    const std::vector<std::int16_t> ramp{0, 16384, -16384, 32767, -32768, 8192};
    // The LIST size of 5 covers "INFO" and one zero byte; the second zero byte is the pad, so the
    // decoder must skip six bytes to reach data.
    const auto with_list = Wave()
                               .fmt(1, 48000, 16)
                               .tag("LIST")
                               .u32(5)
                               .tag("INFO")
                               .u16(0)
                               .data(ramp)
                               .bytes;  // odd chunk: one pad byte
    const auto decoded = sfx::decode_wav(with_list);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 12u);
    // At 48 kHz there is no resampling; the mono sample 16384 becomes 0.5 in both channels
    // (indices 2 and 3), and -32768 becomes -1.0.
    EXPECT_EQ((*decoded)[2], 0.5f);
    EXPECT_EQ((*decoded)[3], 0.5f);
    EXPECT_EQ((*decoded)[9], -1.0f);

    const auto stereo =
        sfx::decode_wav(Wave().fmt(2, 48000, 16).data({100, -200, 300, -400}).bytes);
    ASSERT_TRUE(stereo);
    EXPECT_EQ(*stereo, (std::vector<float>{100 / 32768.0f, -200 / 32768.0f, 300 / 32768.0f,
                                           -400 / 32768.0f}));

    auto not_riff = Wave().fmt(1, 48000, 16).data(ramp).bytes;
    not_riff[0] = 'X';
    auto short_file = Wave().fmt(1, 48000, 16).bytes;
    short_file.resize(30);
    // The refused files have 24 bits, a wrong magic, zero channels, a rate of 0, 1 or 7999 Hz, or
    // a file cut at 30 bytes, which is inside the format chunk that ends at byte 36.
    const std::vector<std::vector<std::uint8_t>> refused{
        Wave().fmt(1, 48000, 24).data(ramp).bytes,
        not_riff,
        Wave().fmt(0, 48000, 16).data(ramp).bytes,
        Wave().fmt(1, 0, 16).data(ramp).bytes,
        // Below 8000 Hz each sample would become more than six frames: at
        // 1 Hz a 2 KB file would be 384 MB.
        Wave().fmt(1, 1, 16).data(std::vector<std::int16_t>(1000, 1000)).bytes,
        Wave().fmt(1, 7999, 16).data(ramp).bytes,
        short_file,
    };
    for (std::size_t i = 0; i < refused.size(); ++i)
        EXPECT_FALSE(sfx::decode_wav(refused[i])) << "case " << i;

    // A chunk that claims nearly 4 GiB ends the walk instead of wrapping back
    // into the file; the data before it stands.
    const auto huge = Wave().fmt(1, 48000, 16).data(ramp).tag("junk").u32(0xFFFFFFF8u).bytes;
    const auto after_huge = sfx::decode_wav(huge);
    ASSERT_TRUE(after_huge);
    EXPECT_EQ(after_huge->size(), 12u);

    // 8000 Hz is the lowest rate accepted: six frames per sample, two channels each, so 72 floats.
    const auto lowest = sfx::decode_wav(Wave().fmt(1, 8000, 16).data(ramp).bytes);
    ASSERT_TRUE(lowest);
    EXPECT_EQ(lowest->size(), 2u * 6 * ramp.size());

    // 24 kHz doubles in length, interpolated halfway between samples.
    const auto slow = sfx::decode_wav(Wave().fmt(1, 24000, 16).data({0, 16384, 0}).bytes);
    ASSERT_TRUE(slow);
    EXPECT_EQ(*slow,
              (std::vector<float>{0, 0, 0.25f, 0.25f, 0.5f, 0.5f, 0.25f, 0.25f, 0, 0, 0, 0}));
}
