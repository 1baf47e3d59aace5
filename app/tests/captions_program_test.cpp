// Captions through the `orvelle` program on the private X server: a package
// whose microphone track holds two sentences spoken by Festival is opened at
// start-up on the captions tab, "Generate captions" is clicked with xdotool
// (the build's offline recogniser), and the captions are exported as SRT and
// burnt into an MP4 through a stub `zenity`; ffmpeg reads what was written.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_testing.hpp"
#include "media_check.hpp"
#include "orvelle_captions/speech_engine.hpp"
#include "orvelle_captions/srt.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "recorded_media.hpp"
#include "word_error.hpp"

// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
namespace theme = orvelle_ui::theme;
using namespace std::chrono_literals;
using orvelle_desktop_testing::click;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;
using orvelle_desktop_testing::shows;
using orvelle_ui_testing::run;

const char* const spoken_text =
    "The old lighthouse stood at the edge of the harbor for more than a century. Every "
    "evening the keeper climbed the narrow stairs to light the lamp.";

// The export's size.
constexpr int out_width = 1280, out_height = 720;

// The luma plane of the picture shown at `seconds` in `file`, by ffmpeg.
std::vector<unsigned char> luma_at(const fs::path& file, double seconds) {
    const auto ran = orvelle_encode_test::run_program(
        {"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i", file.native(), "-frames:v",
         "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return {ran.out.begin(), ran.out.end()};
}

class CaptionsProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        namespace engines = orvelle_captions::speech;
        if (!engines::all_models(engines::built_engines()).front().available)
            GTEST_FAIL() << "pocketsphinx-en-us is not installed (scripts/setup installs it)";
        home = orvelle_testing::make_temp_dir("captions");
        ASSERT_FALSE(home.empty());
        package = home / "Demo.orvelle";
        out = home / "out";
        fs::create_directories(package);
        fs::create_directories(out);

        // Festival speaks the text; ffmpeg hands it back at 48 kHz, mono.
        std::ofstream(home / "say.scm")
            << "(voice_cmu_us_slt_arctic_hts)\n"
            << "(set! utt (utt.synth (Utterance Text \"" << spoken_text << "\")))\n"
            << "(utt.save.wave utt \"" << (home / "spoken.wav").native() << "\" 'riff)\n";
        const auto said = run({"festival", "-b", (home / "say.scm").native()});
        ASSERT_EQ(said.status, 0) << said.out;
        const std::vector<float> speech =
            orvelle_engine_test::decode_track((home / "spoken.wav").native(), 0);
        ASSERT_GT(speech.size(), 48'000u);

        // The screen recording: 640 x 360 at 30 fps with the speech on its
        // microphone track, 300 ms of quiet before and after.
        const std::size_t quiet = 14'400;
        const std::size_t frames = (speech.size() + 2 * quiet) * 30 / 48'000 + 1;
        const auto voice = [speech, quiet](std::size_t i) {
            return i >= quiet && i - quiet < speech.size() ? speech[i - quiet] : 0.0f;
        };
        recorded_media::write(package / "screen.mp4", {.width = 640,
                                                       .height = 360,
                                                       .fps = 30,
                                                       .frames = std::uint32_t(frames),
                                                       .kbps = 800,
                                                       .audio = {{.channels = 1, .shape = voice}}});
        orvelle_core::project::Media media;
        media.width = 640;
        media.height = 360;
        media.bounds = {0, 0, 640, 360};
        media.duration_ms = double(frames) * 1000.0 / 30.0;
        media.has_microphone = true;
        media.mic_track = 0;
        // The clip plays at 3x: the export lasts 3 s, and caption times go
        // through the clip's speed on their way out.
        auto project = orvelle_core::project::Project::from_recording("Demo", media);
        project.scene.slices.edit().at(0).time_scale = 3.0;
        output_s = media.duration_ms / 3000.0;
        ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(project).has_value());

        // The save panel's stand-in answers with the path in `answer`.
        answer = home / "zenity-answer";
        orvelle_desktop_testing::stub_command(home / "bin", "zenity",
                                              "cat '" + answer.native() + "'");
    }
    void TearDown() override { fs::remove_all(home); }

    // The program with the package open on the captions tab.
    Program start() {
        return orvelle_desktop_testing::open_package(home, package,
                                                     {{"ORVELLE_SELECT", "captions"}});
    }

    // Clicks a cell at `at`, then waits until `selected` shows the selected fill.
    static void choose(ImVec2 at, ImVec2 selected) {
        ASSERT_TRUE(click(at));
        ASSERT_TRUE(eventually([&] { return shows(selected, theme::PRIMARY); }, 20s));
    }

    // Ctrl+E, MP4 at 720p and 30 fps without motion blur, saved as `file`;
    // returns once the dialog is closed again with "Done".
    void export_mp4(const Program& program, const std::string& xid, const fs::path& file) {
        std::ofstream(answer) << file.native() << "\n";
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid, "key", "ctrl+e"}).status, 0);
        ASSERT_TRUE(eventually(
            [&] {
                return shows({770, 287}, theme::PRIMARY);
            },
            20s))  // MP4
            << program.errors();
        ASSERT_NO_FATAL_FAILURE(choose({728, 330}, {712, 330}));  // 720p
        ASSERT_NO_FATAL_FAILURE(choose({851, 371}, {840, 371}));  // 30 fps
        ASSERT_NO_FATAL_FAILURE(choose({851, 497}, {840, 497}));  // motion blur off
        ASSERT_TRUE(click({878, 653}));                           // Export
        // The file takes its name once complete; then "Done" shows.
        ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 120s)) << program.errors();
        ASSERT_TRUE(eventually([&] { return shows({895, 516}, theme::PRIMARY); }, 20s));
        ASSERT_TRUE(click({882, 504}));
        // The toolbar's Export button is no longer dimmed by the dialog.
        ASSERT_TRUE(eventually([&] { return shows({1360, 24}, theme::PRIMARY); }, 20s));
    }

    fs::path home, package, out, answer;
    double output_s = 0;
};

// Generated captions are the spoken words (word error rate at most 0.25 in
// the SRT), and in the exported video they change only the caption band of
// a picture at a caption's time: the same picture exported before they were
// generated matches everywhere else.
TEST_F(CaptionsProgram, GeneratedCaptionsReachTheSrtAndTheVideo) {
    Program program = start();
    const std::string xid = orvelle_desktop_testing::window_of(program, "^Demo");
    ASSERT_FALSE(xid.empty()) << program.errors();
    ASSERT_NO_FATAL_FAILURE(export_mp4(program, xid, out / "plain.mp4"));

    ASSERT_TRUE(click({165, 299}));  // "Generate captions"
    // The list's first row takes the place of the style section's heading.
    ASSERT_TRUE(eventually(
        [&] {
            return shows({300, 448}, theme::CONTROL, 2);
        },
        120s))
        << program.errors();

    std::ofstream(answer) << (out / "Demo.srt").native() << "\n";
    ASSERT_TRUE(click({265, 368}));  // "Export SRT…"
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "Demo.srt"); }, 20s)) << program.errors();
    const auto cues =
        orvelle_captions::srt::parse(orvelle_desktop_testing::read_file(out / "Demo.srt"));
    // ffmpeg reads the same cues.
    EXPECT_EQ(orvelle_engine_test::probe((out / "Demo.srt").native(), "", "packet=pts_time").size(),
              cues.size());
    std::string heard;
    for (const auto& cue : cues) {
        heard += cue.text + " ";
        EXPECT_LE(cue.end_ms, output_s * 1000.0 + 1.0) << cue.text;  // in output time
    }
    using orvelle_captions_test::words_of;
    const double wer = orvelle_captions_test::score(words_of(spoken_text), words_of(heard)).wer;
    std::cout << "word error rate " << wer << " (" << heard << ")\n";
    EXPECT_LE(wer, 0.25);

    ASSERT_NO_FATAL_FAILURE(export_mp4(program, xid, out / "captions.mp4"));
    const fs::path captioned = out / "captions.mp4";
    const auto video =
        orvelle_engine_test::probe(captioned.native(), "v:0", "stream=codec_name,width,height");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "h264");
    EXPECT_EQ(video[0].at("width"), std::to_string(out_width));
    EXPECT_EQ(video[0].at("height"), std::to_string(out_height));
    const auto format = orvelle_engine_test::probe(captioned.native(), "", "format=duration");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_NEAR(std::atof(format[0].at("duration").c_str()), output_s, 1.0 / 30 + 0.001);

    // The middle of the longest cue, past any pop-in.
    ASSERT_FALSE(cues.empty());
    const auto longest = std::ranges::max_element(
        cues, {}, [](const orvelle_captions::srt::Item& c) { return c.end_ms - c.start_ms; });
    const double at_s = (longest->start_ms + longest->end_ms) / 2000.0;
    const auto with = luma_at(captioned, at_s);
    const auto without = luma_at(out / "plain.mp4", at_s);
    ASSERT_EQ(with.size(), std::size_t(out_width * out_height));
    ASSERT_EQ(without.size(), with.size());
    // The band around the caption line (centred at 0.8 of the height, text
    // at most 0.6 of the width), with room for a second line and the outline.
    const auto in_band = [](int x, int y) {
        return y >= out_height * 66 / 100 && y < out_height * 94 / 100 && x >= out_width / 10 &&
               x < out_width * 9 / 10;
    };
    double outside_error = 0;
    int outside = 0, text_pixels = 0;
    for (int y = 0; y < out_height; ++y)
        for (int x = 0; x < out_width; ++x) {
            const std::size_t i = std::size_t(y) * out_width + std::size_t(x);
            const int d = int(with[i]) - int(without[i]);
            if (in_band(x, y)) {
                text_pixels += std::abs(d) > 64;
            } else {
                outside_error += double(d) * double(d);
                ++outside;
            }
        }
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / std::max(outside_error / outside, 1e-9));
    std::cout << "at " << at_s << " s (\"" << longest->text << "\"): PSNR outside the band " << psnr
              << " dB, " << text_pixels << " pixels changed inside\n";
    EXPECT_GT(psnr, 35.0);
    EXPECT_GT(text_pixels, 1000);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

}  // namespace
