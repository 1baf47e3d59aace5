// File choosers, picture and music import, caption runs and subtitle files,
// with the fake chooser, a scripted caption worker and files in a temporary
// package.

#include "orvelle_editor/imports.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_clock.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_render/captions.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "run_program.hpp"

namespace {

using namespace orvelle_editor;
using editor_test::clip;
using editor_test::FakeClock;
using orvelle::desktop::FakeFileDialog;
using orvelle::desktop::FileRequest;
using orvelle_core::project::Project;
using orvelle_core::project::Slice;
using orvelle_core::project::Subtitle;
using orvelle_render::overlay::DecodedImage;
namespace fs = std::filesystem;
namespace speech = orvelle_captions::speech;
namespace srt = orvelle_captions::srt;

// Reads the whole file as bytes; a missing file gives an empty string, because the unopened stream
// yields an empty iterator range.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream closes at the end of the statement and replaces any file already there;
// write errors are not reported.
void write(const fs::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// A temporary package, an editor on it with a fake clock and a fake chooser.
struct Imports : ::testing::Test {
    fs::path dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeFileDialog> chooser = std::make_shared<FakeFileDialog>();
    // Built first while dir is still empty, so its path is the relative p.orvelle; SetUp builds it
    // again once the temporary package exists.
    EditorState editor = make(one_clip());

    void SetUp() override {
        dir = orvelle_testing::make_temp_dir("imports");
        ASSERT_FALSE(dir.empty());
        // The package directory has to exist before music imports copy files into it or tests
        // write into it.
        fs::create_directories(dir / "p.orvelle");
        editor = make(one_clip());
    }
    void TearDown() override {
        // Joins the app's background workers before deleting, so no worker is still using the
        // directory when it goes.
        orvelle_support::app_workers().join_all();
        // Gives the owner full permissions again, so remove_all can enter the directory even if a
        // test narrowed them.
        fs::permissions(dir, fs::perms::owner_all);
        fs::remove_all(dir);
    }

    // Ten seconds of media under one clip at 1x.
    static Project one_clip() {
        Project p;
        p.name = "Demo";
        p.media.duration_ms = 10'000;
        p.scene.slices = {clip("a", 0, 10'000)};
        return p;
    }
    EditorState make(Project p) {
        auto e = EditorState::with_project(std::move(p), {}, dir / "p.orvelle",
                                           editor_test::with_clock(clock));
        e.file_dialog = chooser;
        return e;
    }
    fs::path package() const { return dir / "p.orvelle"; }

    // Frames until `done` holds (an import's thread answers), at most 20 s.
    template <typename Done>
    bool frames_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            // Each pass calls take_file_answers, then checks done; it polls every 2 ms and gives
            // false once the deadline passes.
            editor.take_file_answers();
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Answers the chooser with `path` and runs frames until the import ends.
    void answer(const fs::path& path) {
        // Closes the chooser with the path and takes that answer so the import starts, then waits
        // for import_run to clear; refused imports end the same way.
        chooser->close(path);
        editor.take_file_answers();
        ASSERT_TRUE(frames_until([&] { return !editor.import_run; }));
    }
};

// [SECTION] Choosers

TEST_F(Imports, AChooserContinuesItsCommandOnlyWithAChoice) {
    std::vector<fs::path> chosen;
    auto remember = [&](EditorState&, const fs::path& p) { chosen.push_back(p); };
    const FileRequest request{FileRequest::Kind::Open, "Open", {}, std::nullopt};

    // Only the first request opens a chooser. The Save request made while it shows is dropped, so
    // asked holds one entry.
    editor.choose_file(request, remember);
    editor.choose_file({FileRequest::Kind::Save, "Other", {}, std::nullopt}, remember);
    EXPECT_EQ(chooser->asked.size(), 1u) << "a second request while one shows does nothing";
    // While the chooser is still open there is nothing to take, so the call reports false.
    EXPECT_FALSE(editor.take_file_answers());
    chooser->close(std::nullopt);  // cancelled
    // Taking a cancel reports true but runs no continuation and sets no error.
    EXPECT_TRUE(editor.take_file_answers());
    EXPECT_TRUE(chosen.empty());
    EXPECT_FALSE(editor.error_message);

    editor.choose_file(request, remember);
    chooser->close(fs::path("/a/b c.srt"));
    editor.take_file_answers();
    EXPECT_EQ(chosen, std::vector<fs::path>{"/a/b c.srt"});

    editor.choose_file(request, remember);
    // When the chooser cannot open, its text goes straight to error_message and the continuation
    // does not run, so chosen keeps its one earlier path.
    chooser->fail("Could not open a file chooser: zenity is not installed");
    editor.take_file_answers();
    EXPECT_EQ(editor.error_message, "Could not open a file chooser: zenity is not installed");
    EXPECT_EQ(chosen.size(), 1u);

    // With no chooser at all, a request sets an error rather than being silently dropped.
    editor.file_dialog = nullptr;
    editor.error_message.reset();
    editor.choose_file(request, remember);
    EXPECT_TRUE(editor.error_message);
}

// [SECTION] Pictures

TEST(PictureSize, ScalesDownToTheMaximumWidthOnly) {
    struct Case {
        std::uint32_t w, h, max, want_w, want_h;
    };
    // Only width is bounded. 5000 x 3000 at 2560 scales by 0.512, so its height is 1536. 1000 x
    // 10000 under 1024 stays as it is, though tall. 3000 x 1 keeps its one row instead of reaching
    // 0. A width equal to the maximum is unchanged.
    for (const Case& c : {Case{5000, 3000, 2560, 2560, 1536}, Case{1000, 10000, 1024, 1000, 10000},
                          Case{3000, 1, 1024, 1024, 1}, Case{2560, 7, 2560, 2560, 7}}) {
        EXPECT_EQ(imgdata::fitted_size(c.w, c.h, c.max), std::make_pair(c.want_w, c.want_h))
            << c.w << " x " << c.h;
    }
}

TEST(Base64, TheTestVectorsOfTheStandard) {
    const std::pair<std::string_view, std::string_view> vectors[] = {{"", ""},
                                                                     {"f", "Zg=="},
                                                                     {"fo", "Zm8="},
                                                                     {"foo", "Zm9v"},
                                                                     {"foob", "Zm9vYg=="},
                                                                     {"fooba", "Zm9vYmE="},
                                                                     {"foobar", "Zm9vYmFy"}};
    // Each input is passed as raw bytes. Inputs whose length leaves 1, 2 or 0 bytes over a
    // multiple of three end in two, one or no '=' characters.
    for (const auto& [in, out] : vectors) {
        EXPECT_EQ(imgdata::base64({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}),
                  out);
    }
}

// Opaque picture with blue fixed at 90. Red rises across the width and green down the height, so
// at x = 250 of 500 red is 127.
DecodedImage gradient(std::uint32_t w, std::uint32_t h) {
    DecodedImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            // Pixels are row-major with four bytes each, so pixel (x, y) starts at byte (y * w +
            // x) * 4.
            auto* p = img.rgba.data() + (std::size_t{y} * w + x) * 4;
            p[0] = static_cast<std::uint8_t>(x * 255 / w);
            p[1] = static_cast<std::uint8_t>(y * 255 / h);
            p[2] = 90;
            p[3] = 255;
        }
    return img;
}

// A failing ASSERT_TRUE in this void helper returns only from the helper; the calling test carries
// on.
void write_png(const fs::path& p, const DecodedImage& img) {
    auto png = imgdata::encode_png(img);
    ASSERT_TRUE(png);
    write(p, {reinterpret_cast<const char*>(png->data()), png->size()});
}

TEST(Lanczos, TransparentNeighboursLendNoColour) {
    // Opaque red beside fully transparent black: every pixel the resize
    // makes visible stays red, without a dark fringe.
    DecodedImage img{64, 4, std::vector<std::uint8_t>(64 * 4 * 4, 0)};
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            auto* p = img.rgba.data() + (y * 64 + x) * 4;
            p[0] = 255;
            p[3] = 255;
        }
    // Shrinks 64 x 4 to 20 x 1, where the left half of the source is opaque red and the right half
    // is transparent.
    const DecodedImage out = imgdata::lanczos3(img, 20, 1);
    for (std::uint32_t x = 0; x < 20; ++x) {
        const auto* p = out.rgba.data() + x * 4;
        // Only pixels with alpha above 8 are checked; nearly clear pixels may carry any colour.
        if (p[3] > 8) {
            EXPECT_GE(p[0], 250) << "x " << x;
            EXPECT_LE(p[1], 2) << "x " << x;
        }
    }
    // The leftmost output pixel lies wholly in the red half and stays opaque; the rightmost lies
    // in the clear half and stays transparent.
    EXPECT_EQ(out.rgba[3], 255);
    EXPECT_EQ(out.rgba[19 * 4 + 3], 0);
}

TEST_F(Imports, APictureBecomesAScaledPngDataUrl) {
    const DecodedImage img = gradient(500, 300);
    // The upper-case extension .PNG is still accepted.
    write_png(dir / "shot.PNG", img);
    std::optional<std::string> url;
    imgdata::pick_image_data_url(editor, 256, [&](EditorState&, std::string u) { url = u; });
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_EQ(chooser->asked[0].filter, imgdata::image_filter());
    answer(dir / "shot.PNG");
    ASSERT_TRUE(url) << editor.error_message.value_or("");
    EXPECT_TRUE(url->starts_with("data:image/png;base64,"));
    const auto back = orvelle_render::overlay::decode_image(*url);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 256u);
    // 500 x 300 held to width 256 gives a height of 300 * 256 / 500 = 153.6, which comes out as
    // 153.
    EXPECT_EQ(back->height, 153u);
    // The decoded pixels equal a direct lanczos3 to 256 x 153, so the picture is resized once and
    // the lossless PNG step changes nothing.
    EXPECT_EQ(back->rgba, imgdata::lanczos3(img, 256, 153).rgba);
}

// A picture enters a project only at a size a project can hold: a tall one
// is held to the maximum on its height too, and a detailed one (noise, which
// packs worst) is scaled down until its data URL fits the picture cap.
TEST_F(Imports, PicturesAreBoundedToWhatAProjectHolds) {
    write_png(dir / "tall.png", gradient(40, 900));
    const auto tall = imgdata::data_url_of(dir / "tall.png", 300);
    ASSERT_TRUE(tall) << tall.error();
    const auto tall_back = orvelle_render::overlay::decode_image(*tall);
    ASSERT_TRUE(tall_back);
    // 40 x 900 with a maximum of 300 is held on its height, so its width becomes 40 * 300 / 900 =
    // 13.3, given as 13.
    EXPECT_EQ(std::make_pair(tall_back->width, tall_back->height), std::make_pair(13u, 300u));

    DecodedImage noise{1700, 1700, std::vector<std::uint8_t>(std::size_t{1700} * 1700 * 4)};
    std::uint32_t seed = 12345;
    for (auto& b : noise.rgba) {
        // Each step of a linear congruential generator gives one byte, alpha included, so the
        // picture hardly compresses.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    write_png(dir / "noise.png", noise);
    // 1700 is already under the 2560 width limit, so any shrinking comes from the URL size cap
    // alone; the result stays square and between 1000 and 1700 wide.
    const auto url = imgdata::data_url_of(dir / "noise.png", 2560);
    ASSERT_TRUE(url) << url.error();
    EXPECT_LE(url->size(), imgdata::max_picture_url_bytes);
    const auto back = orvelle_render::overlay::decode_image(*url);
    ASSERT_TRUE(back);
    EXPECT_LT(back->width, 1700u);
    EXPECT_GT(back->width, 1000u);
    EXPECT_EQ(back->width, back->height);
}

TEST_F(Imports, PicturesAreRefusedByExtensionSizeAndKind) {
    write_png(dir / "renamed.txt", gradient(8, 8));
    // Decodes as a valid PNG but is refused, and the message carries its size.
    write_png(dir / "wide.png", gradient(20000, 20));
    write(dir / "text.jpg", "not a picture");
    // A named pipe with a picture extension; the import has to refuse it as not a regular file
    // rather than block while reading it.
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    // Each reason is matched as a substring after the shared prefix: the wrong extension, the
    // size, contents that do not match the extension, and not a regular file.
    const std::pair<const char*, const char*> cases[] = {
        {"renamed.txt", "\".txt\" is not a picture format"},
        {"wide.png", "20000 x 20"},
        {"text.jpg", "not a .jpg picture"},
        {"pipe.png", "not a regular file"},
    };
    for (const auto& [name, reason] : cases) {
        bool called = false;
        editor.error_message.reset();
        imgdata::pick_image_data_url(editor, 1024,
                                     [&](EditorState&, std::string) { called = true; });
        answer(dir / name);
        EXPECT_FALSE(called) << name;
        ASSERT_TRUE(editor.error_message) << name;
        EXPECT_TRUE(editor.error_message->starts_with("Could not open that image: ")) << name;
        EXPECT_NE(editor.error_message->find(reason), std::string::npos) << *editor.error_message;
    }
    // Cancelling: nothing, and no error.
    editor.error_message.reset();
    // The callback fails the test if cancelling ever calls it.
    imgdata::pick_image_data_url(editor, 1024, [](EditorState&, std::string) { FAIL(); });
    chooser->close(std::nullopt);
    editor.take_file_answers();
    EXPECT_FALSE(editor.import_run);
    EXPECT_FALSE(editor.error_message);
}

TEST_F(Imports, ABmpIsReadThroughItsOwnDecoder) {
    // A 2 x 1 24-bit BMP: blue then red (rows bottom up, BGR, rows padded to 4).
    const std::uint8_t bmp[] = {'B', 'M', 62, 0, 0, 0, 0, 0, 0,   0, 54, 0, 0, 0,  // file header
                                40,  0,   0,  0, 2, 0, 0, 0, 1,   0, 0,  0, 1, 0,   24, 0,
                                0,   0,   0,  0, 8, 0, 0, 0, 0,   0, 0,  0, 0, 0,   0,  0,
                                0,   0,   0,  0, 0, 0, 0, 0, 255, 0, 0,  0, 0, 255, 0,  0};
    write(dir / "two.bmp", {reinterpret_cast<const char*>(bmp), sizeof bmp});
    const auto img = imgdata::load_picture(dir / "two.bmp");
    ASSERT_TRUE(img) << img.error();
    // The pixels come out left to right as RGBA with full alpha.
    EXPECT_EQ(img->rgba, (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));

    // The same 54-byte header claiming 8192 x 8192 pixels: refused from its
    // size before any canvas is made, and so is the picture cut by a byte.
    std::vector<std::uint8_t> huge(bmp, bmp + 54);
    huge[18] = 0x00, huge[19] = 0x20;  // width 8192
    huge[22] = 0x00, huge[23] = 0x20;  // height 8192
    write(dir / "huge.bmp", {reinterpret_cast<const char*>(huge.data()), huge.size()});
    const auto refused = imgdata::load_picture(dir / "huge.bmp");
    ASSERT_FALSE(refused);
    // The message carries both the header's dimensions and the file's real length.
    EXPECT_EQ(refused.error(),
              "the BMP picture is cut short: its header says 8192 x 8192 pixels, its file holds "
              "54 bytes");
    write(dir / "cut.bmp", {reinterpret_cast<const char*>(bmp), sizeof bmp - 1});
    EXPECT_FALSE(imgdata::load_picture(dir / "cut.bmp"));
}

// [SECTION] Music

TEST(MusicNames, ExtensionsAndDisplayNames) {
    // A present extension comes back lower-cased, and only the last dot counts. No extension, a
    // space in it, an overlong one, a name that only starts with a dot, or a trailing dot all fall
    // back to mp3.
    const std::pair<const char*, const char*> extensions[] = {
        {"Song.FLAC", "flac"}, {"track", "mp3"},   {"x.m p3", "mp3"}, {"a.abcdefghijkl", "mp3"},
        {".hidden", "mp3"},    {"a.b.Ogg", "ogg"}, {"a.", "mp3"}};
    for (const auto& [name, ext] : extensions)
        EXPECT_EQ(music::copy_extension(name), ext) << name;
    EXPECT_EQ(music::display_name("/x/Song.FLAC"), "Song");
    EXPECT_EQ(music::display_name("/x/track"), "track");
    // A name that is not valid UTF-8 is shown as Music.
    EXPECT_EQ(music::display_name("/x/\xff\xfe.mp3"), "Music");
}

// A decoder that reads any file as `seconds` of 48 kHz stereo.
music::DecodeMusic decodes_as(double seconds) {
    // Gives seconds * 48000 frames of silence, two samples each. The import reports 2000 ms for 2
    // s, and 0 s gives no samples at all.
    return [seconds](const fs::path&) {
        return std::make_shared<const std::vector<float>>(
            static_cast<std::size_t>(seconds * 48000) * 2, 0.0f);
    };
}

TEST_F(Imports, MusicIsCopiedUnderAFreeNameAndNothingIsReplaced) {
    write(dir / "Song.FLAC", "flac bytes");
    write(dir / "track", "mp3 bytes");
    // Takes music-77.mp3 ahead of time, so the second import has to find another name.
    write(package() / "music-77.mp3", "already here");

    // The number passed, 77, becomes part of the copy's name, and the source's extension is kept
    // lower-cased.
    auto song = music::import(package(), dir / "Song.FLAC", 77, decodes_as(2));
    ASSERT_TRUE(song) << song.error();
    EXPECT_EQ(*song, (music::ImportedMusic{"music-77.flac", "Song", 2000.0}));
    EXPECT_EQ(read(package() / "music-77.flac"), "flac bytes");

    auto track = music::import(package(), dir / "track", 77, decodes_as(1));
    ASSERT_TRUE(track) << track.error();
    // music-77.mp3 is taken, so the copy gets the suffix -2 and the old file keeps its bytes.
    EXPECT_EQ(track->file, "music-77-2.mp3");
    EXPECT_EQ(read(package() / "music-77.mp3"), "already here");
    EXPECT_EQ(read(package() / "music-77-2.mp3"), "mp3 bytes");
}

TEST_F(Imports, AFileThatIsNoMusicLeavesNoCopy) {
    write(dir / "notes.mp3", "just some text\n");
    // Uses the import's default decoder, which fails on text and removes the copy it made.
    auto got = music::import(package(), dir / "notes.mp3", 5);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("That audio file couldn't be read.")) << got.error();
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    got = music::import(package(), dir / "pipe.mp3", 5);  // at once, never blocking
    EXPECT_EQ(got, std::unexpected(std::string("Could not copy that file: not a regular file")));
    got = music::import(package(), dir / "missing.mp3", 5);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("Could not copy that file: ")) << got.error();
    // The decoder's reason is shown (a file longer than the decoder takes).
    write(dir / "long.ogg", "four hours of music");
    got = music::import(package(), dir / "long.ogg", 5, [](const fs::path&) {
        return music::DecodeMusic::result_type(std::unexpected(
            std::string("This audio file is longer than 60 minutes, the most that is decoded")));
    });
    EXPECT_EQ(got, std::unexpected(std::string(
                       "That audio file couldn't be read. This audio file is longer than 60 "
                       "minutes, the most that is decoded.")));
    // None of the failed imports left a file, so the package is still empty.
    EXPECT_TRUE(fs::is_empty(package()));
}

TEST_F(Imports, ThreeMinutesAt44100GiveTheirLength) {
    const fs::path wav = dir / "three.wav";
    // Makes 180 s of a 440 Hz tone at 44100 Hz stereo with an external ffmpeg; its length has to
    // come out exactly 180000 ms, even though the rate is not 48000.
    const auto ran = orvelle_encode_test::run_program(
        {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=44100:duration=180", "-ac", "2", wav.native()});
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto got = music::import(package(), wav, 9);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dur_ms, 180'000.0);
}

TEST_F(Imports, AddMusicPlacesTheClipAtTheRoundedPlayhead) {
    write(dir / "Theme.ogg", "ogg bytes");
    editor.decode_music = decodes_as(3);
    // The playhead 1234.5 ms is rounded to 1235 for the clip's start.
    editor.playhead = 1234.5;
    editor.add_music();
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_EQ(chooser->asked[0].filter, music::audio_filter());
    answer(dir / "Theme.ogg");
    ASSERT_FALSE(editor.error_message) << *editor.error_message;
    const auto& clips = editor.project.scene.music_clips;
    ASSERT_EQ(clips.size(), 1u);
    // The copy's number is the fake wall clock in milliseconds, wall_us / 1000.
    const std::string file = "music-" + std::to_string(clock->wall_us() / 1000) + ".ogg";
    // The 3 s decoder's length, 3000 ms, fills two fields; the id is generated and is checked only
    // by its prefix.
    EXPECT_EQ(clips[0], (orvelle_core::project::MusicClip{clips[0].id, file, "Theme", 1235.0, 0.0,
                                                          3000.0, 3000.0, 0.0, 0.0}));
    EXPECT_TRUE(clips[0].id.starts_with("music-"));
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Music, clips[0].id));
    EXPECT_EQ(editor.show_tab, SideTab::Audio);
    // Copying, adding the clip, selecting it and switching tab together make one undo step.
    EXPECT_EQ(editor.undo_stack.size(), 1u);

    // A failed import changes nothing and shows its text.
    editor.add_music();
    editor.decode_music = decodes_as(0);
    answer(dir / "Theme.ogg");
    EXPECT_EQ(editor.error_message, "That audio file couldn't be read.");
    EXPECT_EQ(editor.project.scene.music_clips.size(), 1u);
}

// [SECTION] Caption runs

// A caption worker the test drives: each start hands it the run's sender.
struct ScriptedWorker {
    std::vector<speech::Sender> runs;
    std::vector<speech::Request> requests;
    // The spawn stores each run's sender and request and returns at once, so the test sends events
    // itself; the stop token is ignored.
    EditorState::CaptionSpawn spawn() {
        return [this](speech::Sender tx, speech::Request r, std::stop_token) {
            runs.push_back(std::move(tx));
            requests.push_back(std::move(r));
        };
    }
};

// A caption with a single word that starts at the caption's start.
speech::Caption said(std::string text, double a, double b) {
    return {std::move(text), {a}, a, b};
}

TEST_F(Imports, TheFirstCaptionsTakeThePresetInTheSameStep) {
    ScriptedWorker worker;
    editor.spawn_captions = worker.spawn();
    editor.project.config.subtitles.style = "classic";
    editor.project.config.subtitles.uppercase = false;
    const auto before = editor.project;

    // Starting marks the run busy with the text Starting… and hands the model, the language and
    // the package directory to the spawn.
    editor.start_captions("tiny.en", "en");
    EXPECT_TRUE(editor.caption_run.busy);
    EXPECT_EQ(editor.caption_run.status, "Starting\u2026");
    ASSERT_EQ(worker.requests.size(), 1u);
    EXPECT_EQ(worker.requests[0].model, "tiny.en");
    EXPECT_EQ(worker.requests[0].language, "en");
    EXPECT_EQ(worker.requests[0].package_dir, package());
    // Status texts between two polls: the last one shows.
    (void)worker.runs[0].send(speech::Status{"Transcribing 10%"});
    (void)worker.runs[0].send(speech::Status{"Transcribing 50%"});
    const orvelle_ui::RepaintHandle repaint;
    // poll reports true once it has taken an event.
    EXPECT_TRUE(editor.caption_run.poll(repaint));
    EXPECT_EQ(editor.caption_run.status, "Transcribing 50%");
    (void)worker.runs[0].send(
        speech::Done{{said("Hello there", 100, 900), said("again", 950, 1400)}});
    // Done ends the run: busy clears, the receiver is dropped and the status empties, so the
    // worker's later sends fail.
    editor.caption_run.poll(repaint);
    EXPECT_FALSE(editor.caption_run.busy);
    EXPECT_FALSE(editor.caption_run.receiver);
    EXPECT_TRUE(editor.caption_run.status.empty());
    EXPECT_FALSE(worker.runs[0].send(speech::Status{"late"})) << "nobody reads after the end";
    // Applies what the finished run produced to the project.
    editor.take_caption_results();

    const auto& subs = editor.project.scene.subtitles;
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].text, "Hello there");
    EXPECT_EQ(subs[1].source_start_ms, 950.0);
    EXPECT_EQ(subs[1].word_starts, std::vector<double>{950.0});
    // Because the project had no captions, the run also sets the style to tiktok and turns
    // uppercase on, replacing classic and false.
    EXPECT_EQ(editor.project.config.subtitles.style, "tiktok");
    EXPECT_TRUE(editor.project.config.subtitles.uppercase);
    editor.undo();
    EXPECT_EQ(editor.project, before) << "captions and style are one step";
    editor.redo();

    // A second set keeps the style the user chose meanwhile.
    clock->advance_ms(1000);
    // Edits the style while captions already exist, so the next run has to leave it alone.
    editor.edit([](Project& p) { p.config.subtitles.style = "minimal"; });
    editor.start_captions("small.en", "auto");
    (void)worker.runs[1].send(speech::Done{{said("more", 2000, 2400)}});
    editor.caption_run.poll(repaint);
    editor.take_caption_results();
    // The new caption joins the two already there.
    EXPECT_EQ(editor.project.scene.subtitles.size(), 3u);
    EXPECT_EQ(editor.project.config.subtitles.style, "minimal");
}

TEST_F(Imports, CaptionRunsThatFindNothingOrFailOrStop) {
    ScriptedWorker worker;
    editor.spawn_captions = worker.spawn();
    const orvelle_ui::RepaintHandle repaint;
    struct Case {
        std::optional<speech::CapEvent> last;  // none: the queue closes without one
        std::string message;
    };
    // An error shows its own text, an empty Done means no speech, and a queue closed with no final
    // event means the worker stopped.
    const Case cases[] = {
        {speech::Error{"unknown model x"}, "Caption generation failed: unknown model x"},
        {speech::Done{}, "No speech was found in this recording."},
        {std::nullopt, "Caption generation failed: the caption worker stopped unexpectedly"},
    };
    for (const Case& c : cases) {
        editor.error_message.reset();
        editor.start_captions("small.en", "auto");
        if (c.last)
            (void)worker.runs.back().send(*c.last);
        worker.runs.back() = {};  // the worker's end goes
        // poll sees the closed queue and ends the run in every case, whatever was sent.
        editor.caption_run.poll(repaint);
        EXPECT_FALSE(editor.caption_run.busy);
        EXPECT_TRUE(editor.caption_run.status.empty());
        editor.take_caption_results();
        EXPECT_EQ(editor.error_message, c.message);
        // No case adds subtitles.
        EXPECT_TRUE(editor.project.scene.subtitles.empty());
    }
}

TEST_F(Imports, StartingTwiceReadsOnlyTheSecondRun) {
    ScriptedWorker worker;
    editor.spawn_captions = worker.spawn();
    const orvelle_ui::RepaintHandle repaint;
    editor.start_captions("small.en", "auto");
    // The second start replaces the first run's receiver, so the first run's sender finds nobody
    // reading.
    editor.start_captions("small.en", "auto");
    EXPECT_TRUE(worker.runs.size() == 2);
    EXPECT_FALSE(worker.runs[0].send(speech::Done{{said("old", 0, 500)}}))
        << "nobody reads the first run any more";
    (void)worker.runs[1].send(speech::Done{{said("new", 0, 500)}});
    editor.caption_run.poll(repaint);
    editor.take_caption_results();
    ASSERT_EQ(editor.project.scene.subtitles.size(), 1u);
    EXPECT_EQ(editor.project.scene.subtitles[0].text, "new");
}

TEST_F(Imports, ThePollWithoutARunDoesNothing) {
    const orvelle_ui::RepaintHandle repaint;
    // With no run started, poll takes nothing and taking results sets no error.
    EXPECT_FALSE(editor.caption_run.poll(repaint));
    editor.take_caption_results();
    EXPECT_FALSE(editor.error_message);
}

// [SECTION] Subtitle files

Subtitle cap(std::string id, double a, double b, std::string text = "words") {
    // A subtitle with an id, source start and end, and text; the last field is left empty.
    return {std::move(id), a, b, std::move(text), {}};
}

TEST_F(Imports, ImportedCuesMapToSourceTime) {
    // Clips: [0, 2000) at 1x, then [5000, 6000) at 2x (500 ms long).
    editor.project.scene.slices = {clip("a", 0, 2000), clip("b", 5000, 6000, 2.0)};
    // Cue 1 at 1000–1100 falls in clip a at 1x and comes back as 1000–1200, 200 ms long. Cue 2 at
    // 2100–2300 is 100–300 ms into b, which at 2x is source 5200–5600.
    write(dir / "in.srt",
          "1\n00:00:01,000 --> 00:00:01,100\nFirst\n\n"
          "2\n00:00:02,100 --> 00:00:02,300\nIn b\n\n"
          "3\n00:00:09,000 --> 00:00:09,500\nPast \xff end\n");
    editor.import_srt();
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_EQ(chooser->asked[0].filter, captions::subtitle_filter());
    chooser->close(dir / "in.srt");
    editor.take_file_answers();
    const auto& subs = editor.project.scene.subtitles;
    ASSERT_EQ(subs.size(), 3u);
    EXPECT_EQ(std::make_pair(subs[0].source_start_ms, subs[0].source_end_ms),
              std::make_pair(1000.0, 1200.0));
    EXPECT_EQ(std::make_pair(subs[1].source_start_ms, subs[1].source_end_ms),
              std::make_pair(5200.0, 5600.0));
    // Past the end: held at the last clip's end, 200 ms past it.
    EXPECT_EQ(std::make_pair(subs[2].source_start_ms, subs[2].source_end_ms),
              std::make_pair(6000.0, 6200.0));
    // An invalid byte in the text is replaced instead of the cue being refused.
    EXPECT_EQ(subs[2].text, "Past \xef\xbf\xbd end");
    // The whole import is one undo step.
    EXPECT_EQ(editor.undo_stack.size(), 1u);

    // A file without cues, and one that cannot be read.
    write(dir / "empty.srt", "nothing here\n");
    editor.import_srt();
    chooser->close(dir / "empty.srt");
    editor.take_file_answers();
    EXPECT_EQ(editor.error_message, "No captions found in that file.");
    editor.import_srt();
    chooser->close(dir / "gone.srt");
    editor.take_file_answers();
    EXPECT_TRUE(editor.error_message->starts_with("Could not read that file: "));
    // Neither failure changed the three subtitles.
    EXPECT_EQ(subs.size(), 3u);
}

// More captions than a project holds are refused whole with the cap in the
// message, the project unchanged; up to the cap they are taken, and such a
// project saves and opens again.
TEST_F(Imports, CaptionsStopAtTheCapAndAProjectAtTheCapOpens) {
    // Twenty million ms of media, so 19,999 cues, one a second, all fit inside the clip.
    editor.project.media.duration_ms = 20'000'000;
    editor.project.scene.slices = {clip("a", 0, 20'000'000)};
    const auto cues_of = [](std::size_t n) {
        std::vector<srt::Item> cues;
        for (std::size_t i = 0; i < n; ++i)
            cues.push_back({"Caption " + std::to_string(i), i * 1000.0, i * 1000.0 + 800});
        return cues;
    };
    const Project before = editor.project;
    captions::add_cues(editor, cues_of(422'205));
    EXPECT_EQ(editor.error_message,
              "That file holds 422,205 captions; a project holds at most 20,000.");
    EXPECT_EQ(editor.project, before);
    EXPECT_FALSE(editor.unsaved);
    EXPECT_TRUE(editor.undo_stack.empty());

    editor.error_message.reset();
    // One under the cap is accepted. Two more would make 20,001, so they are refused and the
    // message gives the current count.
    captions::add_cues(editor, cues_of(captions::max_captions - 1));
    EXPECT_FALSE(editor.error_message);
    captions::add_cues(editor, cues_of(2));
    EXPECT_EQ(editor.error_message,
              "That file holds 2 captions; a project holds at most 20,000 (it has 19,999).");
    EXPECT_EQ(editor.project.scene.subtitles.size(), captions::max_captions - 1);

    // Saves and loads through the package directly, not through the editor.
    ASSERT_TRUE(orvelle_engine::package::Package(dir / "p.orvelle").save_project(editor.project));
    const auto reopened = orvelle_engine::package::Package(dir / "p.orvelle").load_project();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->scene.subtitles.size(), captions::max_captions - 1);
}

// The caption (its text, empty for none) that each frame of the export shows,
// from the export's own render track, against the one the cues say, for the
// frames before the output's end.
void expect_cues_match_the_video(const Project& p, const std::vector<srt::Item>& cues, double fps) {
    // The render track and the captions are both taken from p.effective().
    const Project out = p.effective();
    const auto track = orvelle_core::track::compute_track(out, {}, fps);
    std::size_t frames = 0;
    for (std::size_t i = 0; i < track.frame_count; ++i) {
        // Frame i shows at i * 1000 / frame_rate ms; at 30 fps, frame 3 is at 100 ms.
        const double t = (static_cast<double>(i) * 1000.0) / track.frame_rate;
        // Stops at the first frame at or past the output's end; written as !(t <) so that NaN
        // stops it too.
        if (!(t < track.output_duration_ms))
            break;
        const auto state = orvelle_render::overlay::caption_state(
            out.scene.subtitles, out.config.subtitles, track.source_ms[i]);
        const std::string shown = state ? out.scene.subtitles[state->index].text : "";
        std::string cued;
        for (const srt::Item& c : cues)
            if (c.start_ms <= t && t < c.end_ms) {
                EXPECT_TRUE(cued.empty()) << "two cues at " << t << ": " << cued << ", " << c.text;
                cued = c.text;
            }
        EXPECT_EQ(cued, shown) << "frame " << i << " at " << t << " ms, " << fps << " fps";
        ++frames;
    }
    // More than 100 frames must be checked, so an output cut short cannot pass without being
    // checked.
    EXPECT_GT(frames, 100u);
}

// Subtitle files are for the exported video: each caption gives a cue per
// stretch of the export that shows it, on the export's own timeline.
TEST(ExportCues, CuesAreWhereTheExportedVideoShowsTheCaption) {
    // Half a millisecond of source at speed 0.001 lasts 0.5 / 0.001 = 500 ms of output.
    Slice freeze = clip("hold", 2000, 2000.5, 0.001);  // 500 ms of one picture
    freeze.freeze = true;
    // Captions 7 (blank text) and 8 (end before start) give no cue in any case.
    const std::vector<Subtitle> captions = {
        cap("1", 500, 2500, "One"),         cap("2", 2500, 3000, "Two"),
        cap("3", 3000, 3600, "At a cut"),   cap("4", 4200, 6000, "Three"),
        cap("5", 5000, 7000, "Four"),  // under Three until 6000: the video shows the first
        cap("6", 7000, 9000, "Whole clip"), cap("7", 9500, 9990, "   "),
        cap("8", 8200, 8100, "Reversed"),
    };
    struct Case {
        const char* name;
        std::vector<Slice> clips;
        std::vector<srt::Item> cues;
    };
    // Splits trace as: a fills 0–3000, c 3000–5000 and b 5000–9000, so At a cut at source
    // 3000–3600 lands at 5000–5600. At 2x, One ends at 2000 + 500 / 2 = 2250. Switched-off clips
    // take no output time, so Two falls entirely in x and gives no cue.
    const Case cases[] = {
        {"one clip",
         {clip("a", 0, 10'000)},
         {{"One", 500, 2500},
          {"Two", 2500, 3000},
          {"At a cut", 3000, 3600},
          {"Three", 4200, 6000},
          {"Four", 6000, 7000},
          {"Whole clip", 7000, 9000}}},
        {"the right part of a split moved later",
         {clip("a", 0, 3000), clip("c", 7000, 9000), clip("b", 3000, 7000)},
         {{"One", 500, 2500},
          {"Two", 2500, 3000},
          {"Whole clip", 3000, 5000},
          {"At a cut", 5000, 5600},
          {"Three", 6200, 8000},
          {"Four", 8000, 9000}}},
        {"jump cuts",
         {clip("a", 0, 2000), clip("x", 2000, 3200, 1.0, true), clip("b", 3200, 6500),
          clip("y", 6500, 7500, 1.0, true), clip("c", 7500, 10'000)},
         {{"One", 500, 2000},
          {"At a cut", 2000, 2400},
          {"Three", 3000, 4800},
          {"Four", 4800, 5300},
          {"Whole clip", 5300, 6800}}},
        {"sped up and slowed down",
         {clip("a", 0, 2000), clip("b", 2000, 6000, 2.0), clip("c", 6000, 10'000, 0.5)},
         {{"One", 500, 2250},
          {"Two", 2250, 2500},
          {"At a cut", 2500, 2800},
          {"Three", 3100, 4000},
          {"Four", 4000, 6000},
          {"Whole clip", 6000, 10'000}}},
        {"a freeze frame",
         {clip("a", 0, 2000), freeze, clip("b", 2000, 10'000)},
         {{"One", 500, 3000},
          {"Two", 3000, 3500},
          {"At a cut", 3500, 4100},
          {"Three", 4700, 6500},
          {"Four", 6500, 7500},
          {"Whole clip", 7500, 9500}}},
        {"everything switched off", {clip("a", 0, 10'000, 1.0, true)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        p.scene.slices = c.clips;
        p.scene.subtitles = captions;
        const auto cues = captions::export_cues(p);
        ASSERT_EQ(cues.size(), c.cues.size());
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(cues[i].text, c.cues[i].text) << i;
            EXPECT_NEAR(cues[i].start_ms, c.cues[i].start_ms, 1e-6) << i;
            EXPECT_NEAR(cues[i].end_ms, c.cues[i].end_ms, 1e-6) << i;
        }
        // The frame check runs only when there are cues, at three frame rates.
        if (!cues.empty()) {
            for (const double fps : {60.0, 30.0, 24.0})
                expect_cues_match_the_video(p, cues, fps);
        }
    }
}

TEST_F(Imports, ExportingProposesASafeNameAndWritesAtomically) {
    // The slash, colon, backslash and control character each become a dash in the proposed name.
    editor.project.name = "A/B:C\\D\x01";
    // A caption of only spaces counts as none, so no chooser opens.
    editor.project.scene.subtitles = {cap("s", 100, 200, "  ")};
    editor.export_srt();
    EXPECT_EQ(editor.error_message, "There are no captions to export.");
    EXPECT_TRUE(chooser->asked.empty());

    editor.error_message.reset();
    editor.project.scene.subtitles = {cap("s", 1000, 2500, "Hello")};
    editor.export_srt();
    ASSERT_EQ(chooser->asked.size(), 1u);
    EXPECT_EQ(chooser->asked[0].kind, FileRequest::Kind::Save);
    // The proposed file sits in the folder that holds the package.
    EXPECT_EQ(chooser->asked[0].start, dir / "A-B-C-D-.srt");
    EXPECT_EQ(chooser->asked[0].filter, captions::srt_filter());
    chooser->close(dir / "out.srt");
    editor.take_file_answers();
    EXPECT_FALSE(editor.error_message);
    // Cues are numbered from 1, with times as hours:minutes:seconds,milliseconds and no blank line
    // after the last cue.
    EXPECT_EQ(read(dir / "out.srt"), "1\n00:00:01,000 --> 00:00:02,500\nHello\n");

    // A write that fails leaves the old file.
    const auto sync = orvelle_engine::atomic_file::set_sync_for_tests([](int) {
        errno = EIO;
        return -1;
    });
    // Changes the text, so an overwrite would show in the file.
    editor.project.scene.subtitles.edit()[0].text = "Changed";
    editor.export_srt();
    chooser->close(dir / "out.srt");
    editor.take_file_answers();
    orvelle_engine::atomic_file::set_sync_for_tests(sync);
    ASSERT_TRUE(editor.error_message);
    EXPECT_TRUE(editor.error_message->starts_with("Could not save: ")) << *editor.error_message;
    EXPECT_EQ(read(dir / "out.srt"), "1\n00:00:01,000 --> 00:00:02,500\nHello\n");
}

TEST_F(Imports, ImportThenExportGivesTheSameCues) {
    // Both directions use the export's timeline: the switched-off clip takes
    // no time in the file.
    editor.project.scene.slices = {clip("a", 0, 4000), clip("x", 4000, 9000, 1.0, true),
                                   clip("b", 10'000, 12'000, 0.5)};
    const std::string text =
        "1\n00:00:00,250 --> 00:00:01,875\nOne\n\n"
        "2\n00:00:02,000 --> 00:00:03,999\nTwo lines\nof text\n\n"
        "3\n00:00:04,500 --> 00:00:07,001\nIn the slow clip\n";
    write(dir / "fixture.srt", text);
    editor.import_srt();
    chooser->close(dir / "fixture.srt");
    editor.take_file_answers();
    editor.export_srt();
    chooser->close(dir / "again.srt");
    editor.take_file_answers();
    ASSERT_FALSE(editor.error_message) << *editor.error_message;
    // Compares parsed cues rather than bytes, so the round trip has to give back the same times
    // and texts.
    EXPECT_EQ(srt::parse(read(dir / "again.srt")), srt::parse(text));
}

}  // namespace
