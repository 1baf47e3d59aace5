// Synthetic screen recordings through each video encoder into an MP4 file,
// checked by independent readers: ffprobe counts the frames and names codec
// and profile, ffmpeg decodes without an error, the frame numbers drawn into
// the pictures read back right, and key frames sit every interval frames.
//
// The sanitized build runs a short clip (60 frames of 960 x 540). The full
// check, 300 frames of 1920 x 1080, runs with
//   ORVELLE_MEDIA_FRAMES=300 ORVELLE_MEDIA_SIZE=1920x1080 encode_encoders_media_tests

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/sink.hpp"
#include "run_program.hpp"
#include "screen_frames.hpp"

namespace {

using namespace orvelle_encode_test;
using orvelle_encode::codec::create_video_encoder;
using orvelle_encode::mp4::Mp4Muxer;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::I420;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
using orvelle_encode::types::VideoTrackInfo;

struct Clip {
    std::uint32_t frames = 60;
    std::uint32_t width = 960;
    std::uint32_t height = 540;
};

Clip clip_from_environment() {
    Clip clip;
    if (const char* frames = std::getenv("ORVELLE_MEDIA_FRAMES"))
        clip.frames = static_cast<std::uint32_t>(std::strtoul(frames, nullptr, 10));
    if (const char* size = std::getenv("ORVELLE_MEDIA_SIZE")) {
        char* end = nullptr;
        clip.width = static_cast<std::uint32_t>(std::strtoul(size, &end, 10));
        if (*end == 'x')
            clip.height = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10));
    }
    return clip;
}

struct Expected {
    VideoCodec codec;
    const char* codec_name;  // as ffprobe names it
    const char* profile;
    bool live = false;  // a recording's settings
    const char* name = codec_name;
};

class EncodedFile : public TempDir, public testing::WithParamInterface<Expected> {};

constexpr std::uint32_t keyframe_interval = 30;

TEST_P(EncodedFile, ReadsBackFrameByFrame) {
    const Expected& expected = GetParam();
    const Clip clip = clip_from_environment();
    // Two frames at least, so clip.frames - 1 cannot wrap and the first, middle and last frames
    // can be picked below.
    ASSERT_GE(clip.frames, 2u);
    // The bitrate grows with the pixel count at one kbps per 259 pixels, with a floor of 1000: 960
    // x 540 gives 518400 / 259 = 2001 and 1920 x 1080 gives 8006. The key frame interval is the
    // constant above, and the codec and the live flag come from the case.
    const VideoConfig config{
        .threads = 0,
        .width = clip.width,
        .height = clip.height,
        .fps_num = 30,
        .fps_den = 1,
        .kbps = std::max<std::uint32_t>(1000, clip.width * clip.height / 259),  // 8000 at 1080p
        .keyframe_interval = keyframe_interval,
        .codec = expected.codec,
        .effort = 1,
        .hardware = 0,
        .live = expected.live,
    };
    // The result holds either a pointer to the encoder or an error, so the second dereference
    // reaches the encoder. The streamed error() is evaluated only when the assertion fails, never
    // on a success.
    auto made = create_video_encoder(config);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    auto& encoder = **made;

    std::vector<std::int64_t> times;
    std::vector<Packet> packets;
    for (std::uint32_t i = 0; i < clip.frames; ++i) {
        // Times are microseconds at 30 fps, truncated: frame 1 is 33333 and frame 2 is 66666.
        // Starting from a 64-bit value keeps i * 1000000 from overflowing 32 bits, which it would
        // from i = 4295 on.
        times.push_back(std::int64_t{i} * 1'000'000 / 30);
        auto out = encoder.encode(
            std::make_shared<const I420>(screen_frames::draw(clip.width, clip.height, i)),
            times.back());
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        // Each call returns a list of packets, appended here in output order; flush below returns
        // whatever the encoder still holds.
        packets.insert(packets.end(), out->begin(), out->end());
    }
    auto rest = encoder.flush();
    ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
    packets.insert(packets.end(), rest->begin(), rest->end());
    // There must be exactly one packet per picture, each with its picture's time in input order,
    // and key frames only at multiples of the interval.
    ASSERT_EQ(packets.size(), clip.frames);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].pts_us, times[i]) << "packet " << i;
        EXPECT_EQ(packets[i].keyframe, i % keyframe_interval == 0) << "packet " << i;
    }

    const std::string file = path("clip.mp4");
    {
        // The sink lives only in this block, which ends before ffprobe and ffmpeg open the file.
        FileSink sink(create(file));
        // The track info takes the encoder's extradata, read after flush, with the clip's size,
        // rate and codec. The head writes reach the sink before any sample's.
        auto [muxer, head] = Mp4Muxer::start(
            VideoTrackInfo{encoder.extradata(), clip.width, clip.height, 30, 1, expected.codec},
            {});
        ASSERT_TRUE(apply_writes(sink, head));
        for (const Packet& packet : packets) {
            // Every packet goes to track 0, and its writes are applied at once, so the file grows
            // in packet order.
            auto writes = muxer.write(0, packet);
            ASSERT_TRUE(writes.has_value()) << writes.error().to_string();
            ASSERT_TRUE(apply_writes(sink, *writes));
        }
        // finish gives the last writes, which must follow every sample's.
        auto tail = muxer.finish();
        ASSERT_TRUE(tail.has_value()) << tail.error().to_string();
        ASSERT_TRUE(apply_writes(sink, *tail));
    }

    // -count_frames decodes the whole stream, so nb_read_frames counts decoded pictures.
    // default=nw=1 prints one key=value line per field.
    const Ran probe = run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                   "v:0", "-show_entries",
                                   "stream=codec_name,profile,width,height,nb_read_frames,"
                                   "color_range,color_space,color_primaries,color_transfer",
                                   "-of", "default=nw=1", file});
    ASSERT_EQ(probe.status, 0) << probe.err;
    auto info = fields(probe.out);
    EXPECT_EQ(info["codec_name"], expected.codec_name);
    EXPECT_EQ(info["profile"], expected.profile);
    EXPECT_EQ(info["width"], std::to_string(clip.width));
    EXPECT_EQ(info["height"], std::to_string(clip.height));
    EXPECT_EQ(info["nb_read_frames"], std::to_string(clip.frames));
    // The stream must signal limited range with BT.709 primaries, transfer and matrix.
    EXPECT_EQ(info["color_range"], "tv");
    EXPECT_EQ(info["color_space"], "bt709");
    EXPECT_EQ(info["color_primaries"], "bt709");
    EXPECT_EQ(info["color_transfer"], "bt709");

    // -xerror makes ffmpeg stop with a failing status at the first decoding error. At -v error,
    // any text on stderr means an error was reported.
    const Ran decode = run_program(
        {"ffmpeg", "-v", "error", "-nostdin", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    EXPECT_EQ(decode.err, "");

    const Ran keys = run_program({"ffprobe", "-v", "error", "-select_streams", "v:0",
                                  "-show_entries", "packet=flags", "-of", "csv=p=0", file});
    ASSERT_EQ(keys.status, 0) << keys.err;
    // The expected flags are one line per packet in file order: K_ at each multiple of
    // keyframe_interval and __ elsewhere.
    std::string expected_flags;
    for (std::uint32_t i = 0; i < clip.frames; ++i)
        expected_flags += i % keyframe_interval == 0 ? "K_\n" : "__\n";
    EXPECT_EQ(keys.out, expected_flags);

    // For 60 frames these are 0, 30 and 59.
    const std::uint32_t picked[] = {0, clip.frames / 2, clip.frames - 1};
    // The backslashes escape the commas, which the filter graph would otherwise read as
    // separators. For 60 frames this gives select=eq(n\,0)+eq(n\,30)+eq(n\,59).
    const std::string select = "select=eq(n\\," + std::to_string(picked[0]) + ")+eq(n\\," +
                               std::to_string(picked[1]) + ")+eq(n\\," + std::to_string(picked[2]) +
                               ")";
    // passthrough passes on only the selected frames, with none duplicated to keep a frame rate,
    // and gray writes just the luma plane of each.
    const Ran luma =
        run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-vf", select, "-fps_mode",
                     "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    ASSERT_EQ(luma.status, 0) << luma.err;
    // One luma plane is width x height bytes, 518400 at 960 x 540, multiplied in size_t.
    const std::size_t plane = std::size_t{clip.width} * clip.height;
    ASSERT_EQ(luma.out.size(), 3 * plane);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(luma.out.data()) + k * plane;
        // read_number recovers the frame number that screen_frames::draw put into the picture, so
        // each decoded frame must be the one selected.
        EXPECT_EQ(screen_frames::read_number(bytes, clip.width, clip.height), picked[k]);
    }
}

// The live H.264 case expects Main rather than High. The lambda names each case from
// Expected::name.
INSTANTIATE_TEST_SUITE_P(
    Codecs, EncodedFile,
    testing::Values(Expected{VideoCodec::H264, "h264", "High"},
                    // The recording's settings use no tool of
                    // High that Main lacks.
                    Expected{VideoCodec::H264, "h264", "Main", true, "h264_live"},
                    Expected{VideoCodec::Av1, "av1", "Main"},
                    Expected{VideoCodec::Vp9, "vp9", "Profile 0"}),
    [](const testing::TestParamInfo<Expected>& param) { return std::string(param.param.name); });

}  // namespace
