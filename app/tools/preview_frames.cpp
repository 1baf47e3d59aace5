// Writes what the editor's preview shows for chosen frames of a package, as
// PNG files: the package opened as the editor opens it, its render track
// computed as the stage computes it (60 frames per second), and each picture
// composed by the editor's own preview worker at the size asked for. The
// pictures are what an export of those frames at that size should match.
//
//   orvelle_preview_frames PACKAGE WIDTH HEIGHT FOLDER COUNT
//
// COUNT frames are chosen where the picture does not move: the zoom, the
// view's centre and the pointer equal those of the frames around, and no
// transition runs. They lie on multiples of 100 ms (whole frames at 30 and at
// 60 frames per second), spread over the output. For each, the tool prints
// "MS FILE" on a line of its own and writes FILE (FOLDER/preview-MS.png).

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_editor/preview.hpp"

namespace {

namespace fs = std::filesystem;
using orvelle_core::track::RenderTrack;
using orvelle_editor::preview::PreviewWorker;

int fail(const std::string& text) {
    std::fprintf(stderr, "orvelle_preview_frames: %s\n", text.c_str());
    return 1;
}

std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whether frame `f` looks like its neighbours within `reach` frames.
bool still_at(const RenderTrack& t, std::uint64_t f, std::uint64_t reach) {
    if (f < reach || f + reach >= t.frame_count)
        return false;
    auto same = [](double a, double b) { return std::abs(a - b) < 1e-6; };
    for (std::uint64_t g = f - reach; g <= f + reach; ++g) {
        if (!same(t.zoom_scale[g], t.zoom_scale[f]) || !same(t.center_x[g], t.center_x[f]) ||
            !same(t.center_y[g], t.center_y[f]) || !same(t.cursor_x[g], t.cursor_x[f]) ||
            !same(t.cursor_y[g], t.cursor_y[f]) || !same(t.cursor_alpha[g], t.cursor_alpha[f]) ||
            !same(t.cursor_scale[g], t.cursor_scale[f]) ||
            !same(t.cursor_angle[g], t.cursor_angle[f]) || t.transition_kind[g] != 0 ||
            t.dissolve_weight[g] != 0.0)
            return false;
    }
    return true;
}

// `count` still frames on 100 ms steps (every 6th frame at 60), spread over
// the track: the still candidates, taken at even strides.
std::vector<std::uint64_t> still_frames(const RenderTrack& t, std::size_t count) {
    std::vector<std::uint64_t> candidates;
    for (std::uint64_t f = 0; f < t.frame_count; f += 6)
        if (still_at(t, f, 6))
            candidates.push_back(f);
    if (candidates.size() <= count)
        return candidates;
    std::vector<std::uint64_t> chosen;
    for (std::size_t i = 0; i < count; ++i)
        chosen.push_back(candidates[(2 * i + 1) * candidates.size() / (2 * count)]);
    return chosen;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return fail("usage: orvelle_preview_frames PACKAGE WIDTH HEIGHT FOLDER COUNT");
    const auto width = number(argv[2]), height = number(argv[3]), count = number(argv[5]);
    if (!width || !height || !count || *width < 2 || *height < 2 || *width % 2 || *height % 2)
        return fail("the size must be two even numbers, the count a number");
    const fs::path folder = argv[4];

    auto opened = orvelle_editor::EditorState::open(argv[1], {});
    if (!opened)
        return fail(opened.error());
    orvelle_editor::EditorState& editor = *opened;
    editor.refresh_full_track();
    const auto track = std::make_shared<const RenderTrack>(editor.full_track);
    const auto project = std::make_shared<const orvelle_core::project::Project>(editor.project);
    const auto frames = still_frames(*track, *count);
    if (frames.size() < *count)
        return fail("the project has too few still frames");

    const auto worker = PreviewWorker::spawn(argv[1], editor.project, {});
    for (const std::uint64_t f : frames) {
        worker->request({project, track, 1, f, *width, *height});
        // The worker answers every request with a picture or an error.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<orvelle_editor::preview::Answer> answer;
        while (!(answer = worker->poll()) && !worker->ended() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!answer)
            return fail("the preview gave no picture");
        if (const auto* error = std::get_if<std::string>(&*answer))
            return fail(*error);
        auto& reply = std::get<orvelle_editor::preview::Reply>(*answer);
        auto png = orvelle_editor::imgdata::encode_png(
            {reply.geo.width, reply.geo.height, std::move(reply.rgba)});
        if (!png)
            return fail(png.error());
        const std::uint64_t ms = f * 1000 / 60;
        const fs::path file = folder / ("preview-" + std::to_string(ms) + ".png");
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
        if (!out.flush())
            return fail("could not write " + file.native());
        std::printf("%llu %s\n", static_cast<unsigned long long>(ms), file.c_str());
    }
    return 0;
}
