// The export estimate and the file names: the card's numbers against the
// engine's formulas, and names made safe for files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_support/host.hpp"

namespace {

namespace eu = orvelle::editor::export_ui;
using orvelle::editor::export_ui::CompressPreset;
using orvelle::editor::export_ui::ExportFormat;
using orvelle::editor::export_ui::ExportQuality;
using orvelle::editor::export_ui::ExportState;
using orvelle_core::project::Project;

// A project of `seconds` of one clip, a 16:9 screen, with or without sound.
Project seconds(double s, bool audio = true) {
    Project p;
    p.scene.slices = {editor_test::clip("slice-0", 0, s * 1000)};
    p.media.has_microphone = audio;
    return p;
}

TEST(Estimate, RatesFollowTheEngine) {
    namespace ex = orvelle_engine::export_;
    EXPECT_EQ(ex::export_kbps(60, 1920, 1080), 11314u);
    EXPECT_EQ(ex::export_kbps(30, 640, 360), 1000u);  // clamped
    EXPECT_EQ(ex::export_kbps(60, 3840, 2160), 45255u);

    ExportState st;  // 1080p60 Balanced
    const eu::Estimate e = eu::estimate(st, seconds(8));
    EXPECT_EQ(e.width, 1920u);
    EXPECT_EQ(e.height, 1080u);
    EXPECT_EQ(e.video_kbps, 11314u);
    EXPECT_DOUBLE_EQ(e.original, 8 * 11'474'000.0 / 8);  // R = 11,474,000 bit/s
    // Sound is counted whatever its source: music alone is sound, and a
    // project without any is the video alone.
    Project music = seconds(8, false);
    music.scene.music_clips = {orvelle_core::project::MusicClip{
        .id = "music-0", .file = "music/a.ogg", .name = "", .dur_ms = 8000}};
    EXPECT_DOUBLE_EQ(eu::estimate(st, music).original, 8 * 11'474'000.0 / 8);
    EXPECT_DOUBLE_EQ(eu::estimate(st, seconds(8, false)).original, 8 * 11'314'000.0 / 8);

    st.height = 2160;
    st.quality = ExportQuality::Max;
    EXPECT_EQ(eu::estimate(st, seconds(1)).video_kbps, 135765u);
}

TEST(Estimate, GifCompressionAndEmptyTimelines) {
    ExportState st;
    st.format = ExportFormat::Gif;
    st.height = 2160;
    const eu::Estimate gif = eu::estimate(st, seconds(2));
    EXPECT_EQ(gif.height, 540u);
    EXPECT_DOUBLE_EQ(gif.original, 2 * (960.0 * 540 * 15) * 0.127);
    EXPECT_FALSE(gif.compressed);

    // Smallest keeps 720 and scales 1080 down to 720.
    st = {};
    st.compress = true;
    st.cpreset = CompressPreset::Smallest;
    st.height = 720;
    const eu::Estimate at720 = eu::estimate(st, seconds(10));
    const double v720 =
        std::min(std::pow(0.5, 1.6) * 1000.0 * orvelle_engine::export_::export_kbps(60, 1280, 720),
                 at720.video_kbps * 1000.0 * 0.98);
    EXPECT_DOUBLE_EQ(*at720.compressed, 10 * (v720 + 96'000) / 8);
    st.height = 1080;
    const eu::Estimate at1080 = eu::estimate(st, seconds(10));
    EXPECT_DOUBLE_EQ(*at1080.compressed, *at720.compressed);  // the same 1280 x 720 rate
    EXPECT_GT(at1080.saving_percent, 0);

    // The pass never plans above 98 % of the render's video rate, so a
    // compressed file is never the larger one: Small followed by Balanced
    // saves 2 % of a silent export.
    st = {};
    st.compress = true;
    st.quality = ExportQuality::Small;
    const eu::Estimate small = eu::estimate(st, seconds(10, false));
    EXPECT_DOUBLE_EQ(*small.compressed, small.original * 0.98);
    EXPECT_EQ(small.saving_percent, 2);

    // Empty or fully switched-off timelines, and a speed that is no number.
    st = {};
    st.compress = true;
    Project empty = seconds(0);
    empty.scene.slices.clear();
    EXPECT_EQ(eu::size_text(eu::estimate(st, empty).original), "0.00 MB");
    EXPECT_EQ(eu::estimate(st, empty).saving_percent, 0);
    Project off = seconds(5);
    off.scene.slices.edit()[0].disabled = true;
    EXPECT_EQ(eu::estimate(st, off).saving_percent, 0);
    Project nan = seconds(0.001);  // 1 ms at speed NaN counts as 1 / 0.001 ms
    nan.scene.slices.edit()[0].time_scale = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DOUBLE_EQ(eu::duration_s(nan), 1.0);
    Project nan_span = seconds(2);  // a span that is not a number counts as 0, as on the timeline
    nan_span.scene.slices.edit()[0].source_end_ms = std::numeric_limits<double>::quiet_NaN();
    EXPECT_DOUBLE_EQ(eu::duration_s(nan_span), 0.0);
}

TEST(Estimate, SizeText) {
    EXPECT_EQ(eu::size_text(9'999'999), "10.00 MB");
    EXPECT_EQ(eu::size_text(10'000'000), "10.0 MB");
    EXPECT_EQ(eu::size_text(0), "0.00 MB");
}

TEST(Estimate, CappedQualityNeverPlansAboveTheRender) {
    namespace cp = orvelle_engine::compress;
    // Small at 1080p60 renders at half the base rate; Balanced compression
    // would plan the full base rate, twice the render's.
    const std::uint32_t render = 5657;
    const float q = eu::capped_quality(60, 60, 1920, 1080, render);
    EXPECT_LT(q, 60);
    EXPECT_LE(cp::video_kbps(60, 1920, 1080, q), render * 0.98);
    EXPECT_GT(cp::video_kbps(60, 1920, 1080, q), render * 0.95);
    // Below the cap the preset's quality stands.
    EXPECT_EQ(eu::capped_quality(30, 60, 1920, 1080, 11314), 30);
}

TEST(FileNames, SuggestedNames) {
    EXPECT_EQ(eu::suggested_name("a/b:c\\d", "mp4"), "a-b-c-d.mp4");
    EXPECT_EQ(eu::suggested_name("tab\there", "gif"), "tab-here.gif");
    EXPECT_EQ(eu::suggested_name(std::string("nul\0x", 5), "mp4"), "nul-x.mp4");
    EXPECT_EQ(eu::suggested_name("", "webm"), "Export.webm");
    std::string long_name;
    for (int i = 0; i < 100; ++i)
        long_name += "日";  // three bytes each: 300 bytes
    const std::string cut = eu::suggested_name(long_name, "mp4");
    EXPECT_EQ(cut.size(), 198u + 4);  // 66 whole letters, then ".mp4"
    EXPECT_EQ(cut.substr(0, 3), "日");
}

TEST(FileNames, RenderAndCompressedPaths) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("export-names-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto demo = dir / "Demo.mp4";
    EXPECT_EQ(eu::render_path(demo, true, false, "here", 4242),
              dir / "Demo (uncompressed, temporary here 4242).mp4");
    EXPECT_EQ(eu::render_path(demo, true, true, "here", 4242), demo);
    EXPECT_EQ(eu::render_path(demo, false, false, "here", 4242), demo);
    EXPECT_EQ(eu::render_path(dir / "Demo", true, false, "here", 7),
              dir / "Demo (uncompressed, temporary here 7).mp4");
    EXPECT_EQ(eu::compressed_path(demo), dir / "Demo compressed.mp4");
    EXPECT_EQ(eu::compressed_path(dir / "Demo"), dir / "Demo compressed.mp4");

    std::ofstream(dir / "Demo compressed.mp4") << "x";
    std::ofstream(dir / "Demo (uncompressed, temporary here 4242).mp4") << "x";
    EXPECT_EQ(eu::compressed_path(demo), dir / "Demo compressed 2.mp4");
    EXPECT_EQ(eu::render_path(demo, true, false, "here", 4242),
              dir / "Demo (uncompressed, temporary here 4242-2).mp4");
    // The host name as a file name carries it: one piece, no path.
    const std::string host = orvelle_support::file_host_name();
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(host.find_first_of("/ ()"), std::string::npos) << host;
    std::filesystem::remove_all(dir);
}

// What a killed export left is removed when the folder is next written:
// only our temporary names, only of this machine's programs that no longer
// run. Another machine's (the folder may be shared) and names without a
// machine (older programs', maybe another machine's) stay.
TEST(FileNames, TemporaryFilesOfEndedExportsAreRemoved) {
    using Owner = std::optional<eu::RenderOwner>;
    const struct {
        const char* name;
        Owner owner;
    } names[] = {
        {"Demo (uncompressed, temporary here 4242).mp4", eu::RenderOwner{"here", 4242}},
        {"Demo (uncompressed, temporary a.b-c 4242-3).mp4", eu::RenderOwner{"a.b-c", 4242}},
        {"Demo (uncompressed, temporary 4242).mp4", eu::RenderOwner{"", 4242}},
        {"Demo (uncompressed, temporary 4242-3).mp4", eu::RenderOwner{"", 4242}},
        {"Demo.ov-tmp-77.mp4", eu::RenderOwner{"", 77}},
        {"Demo.ov-tmp-77-2.mp4", eu::RenderOwner{"", 77}},
        {"Demo (uncompressed, temporary  4242).mp4", std::nullopt},
        {"Demo (uncompressed, temporary here ).mp4", std::nullopt},
        {"Demo (uncompressed, temporary ).mp4", std::nullopt},
        {"Demo (uncompressed, temporary 12x).mp4", std::nullopt},
        {"Demo (uncompressed, temporary 0).mp4", std::nullopt},
        {" (uncompressed, temporary 5).mp4", std::nullopt},
        {"Demo.ov-tmp-77.mov", std::nullopt},
        {"Demo.mp4", std::nullopt},
    };
    for (const auto& n : names)
        EXPECT_EQ(eu::render_owner(n.name), n.owner) << n.name;

    const auto dir =
        std::filesystem::temp_directory_path() / ("export-sweep-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // A pid that no longer runs: a child that has ended and been collected.
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string dead = std::to_string(ended), alive = std::to_string(::getpid());
    std::vector<std::string> kept{
        "A (uncompressed, temporary " + dead + ").mp4",
        "A.ov-tmp-" + dead + ".mp4",
        "A.mp4",
        "B (uncompressed, temporary here " + alive + ").mp4",
        "C (uncompressed, temporary there " + dead + ").mp4",
        "C compressed.mp4",
    };
    for (const auto& f : kept)
        std::ofstream(dir / f) << "x";
    std::ofstream(dir / ("D (uncompressed, temporary here " + dead + "-2).mp4")) << "x";
    eu::remove_stale_renders(dir, "here");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    std::filesystem::remove_all(dir);
}

}  // namespace
