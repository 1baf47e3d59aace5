// GIF encoding of 10 s of composed 960 x 540 RGBA frames at 15 fps (150
// frames), next to the ffmpeg command line a user would pick instead, on the
// same frames in the same run:
//
//   ffmpeg -f rawvideo -pix_fmt rgba -s 960x540 -r 15 -i frames.rgba
//     -vf "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none"
//     out.gif
//
// (a palette per frame, without dithering on either side). Ours is what the
// export does per frame: a palette from the Quantiser (median cut and
// k-means), every pixel mapped, the frame written through GifWriter, on one
// thread. The frames are screen-like and made here, deterministically, with
// Cairo: a wallpaper gradient, a window with a soft shadow, a title bar and
// a sidebar, anti-aliased text that scrolls, coloured code words, a moving
// pointer, and a slow zoom in and out (scaled edges) in the middle seconds.
//
// Counters: both times and ours as a share of ffmpeg's (time_ratio, below 1
// is faster), both file sizes, and the mean PSNR (R, G, B) of each file's
// frames decoded by ffmpeg's GIF decoder against the input frames.
//
// BM_ExportGif runs the whole export_gif at height 540 on the headless
// compositor (llvmpipe where there is no GPU) over a package whose screen
// recording is the same frames (H.264, 960 x 540, 15 fps, 10 s): decoding,
// composing, read-back, quantising and writing, per output frame.

#include <benchmark/benchmark.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvelle_core/track/render_track.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/gif.hpp"
#include "run_program.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_engine::gif::GifWriter;
using orvelle_engine::gif::Quantiser;
using Frame = std::vector<std::uint8_t>;

constexpr int width = 960, height = 540, fps = 15, frame_count = 150;

using screen_frames::mix;

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The window's content at scroll offset `scroll`, in window coordinates.
void window_content(cairo_t* cr, double w, double h, int scroll) {
    // Title bar with three buttons.
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.94);
    cairo_rectangle(cr, 0, 0, w, 28);
    cairo_fill(cr);
    const double buttons[3][3] = {{0.95, 0.37, 0.34}, {0.98, 0.74, 0.2}, {0.2, 0.78, 0.3}};
    for (int i = 0; i < 3; ++i) {
        cairo_set_source_rgb(cr, buttons[i][0], buttons[i][1], buttons[i][2]);
        cairo_arc(cr, 16 + i * 20, 14, 6, 0, 2 * M_PI);
        cairo_fill(cr);
    }
    // Sidebar with file names.
    cairo_set_source_rgb(cr, 0.96, 0.96, 0.97);
    cairo_rectangle(cr, 0, 28, 150, h - 28);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    for (int i = 0; i < 14; ++i) {
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.35);
        cairo_move_to(cr, 14, 54 + i * 22);
        const std::string name =
            "module_" + std::to_string(mix(static_cast<std::uint32_t>(i)) % 997) + ".cpp";
        cairo_show_text(cr, name.c_str());
    }
    // Editor: line numbers and coloured code words, scrolled.
    cairo_save(cr);
    cairo_rectangle(cr, 150, 28, w - 150, h - 28);
    cairo_clip(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans Mono", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 13);
    const double palette[5][3] = {{0.1, 0.1, 0.12},
                                  {0.6, 0.1, 0.55},
                                  {0.05, 0.35, 0.75},
                                  {0.1, 0.5, 0.2},
                                  {0.75, 0.35, 0.05}};
    const int line_h = 19;
    const int first = scroll / line_h;
    for (int line = first; line < first + static_cast<int>(h / line_h) + 2; ++line) {
        const double y = 28 + 16 + line * line_h - scroll;
        cairo_set_source_rgb(cr, 0.6, 0.6, 0.62);
        cairo_move_to(cr, 160, y);
        cairo_show_text(cr, std::to_string(line + 1).c_str());
        double x = 200 + 16.0 * (mix(static_cast<std::uint32_t>(line) * 31) % 4);
        const int words = 2 + static_cast<int>(mix(static_cast<std::uint32_t>(line)) % 7);
        for (int k = 0; k < words; ++k) {
            const std::uint32_t hsh = mix(static_cast<std::uint32_t>(line * 97 + k));
            const auto* c = palette[hsh % 5];
            cairo_set_source_rgb(cr, c[0], c[1], c[2]);
            std::string word;
            for (std::uint32_t n = 0; n < 2 + (hsh >> 8) % 9; ++n) {
                word.push_back(static_cast<char>('a' + (mix(hsh + n) % 26)));
            }
            cairo_move_to(cr, x, y);
            cairo_show_text(cr, word.c_str());
            x += 8.0 * static_cast<double>(word.size() + 1);
        }
    }
    cairo_restore(cr);
}

// Frame i as R, G, B, A bytes.
Frame draw(int i) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    // Wallpaper: a diagonal gradient.
    cairo_pattern_t* wall = cairo_pattern_create_linear(0, 0, width, height);
    cairo_pattern_add_color_stop_rgb(wall, 0, 0.36, 0.2, 0.62);
    cairo_pattern_add_color_stop_rgb(wall, 0.6, 0.18, 0.4, 0.78);
    cairo_pattern_add_color_stop_rgb(wall, 1, 0.1, 0.62, 0.7);
    cairo_set_source(cr, wall);
    cairo_paint(cr);
    cairo_pattern_destroy(wall);

    // The camera: zooms in between 4 s and 6 s, towards the pointer.
    const double t = static_cast<double>(i) / fps;
    const double zoom =
        1.0 + 0.35 * std::pow(std::sin(std::clamp((t - 3.5) / 3.0, 0.0, 1.0) * M_PI), 2);
    const double px = 300 + 250 * std::sin(t * 0.9), py = 260 + 110 * std::cos(t * 1.3);
    cairo_translate(cr, px, py);
    cairo_scale(cr, zoom, zoom);
    cairo_translate(cr, -px, -py);

    const double wx = 70, wy = 50, ww = width - 140, wh = height - 100;
    // Soft shadow: widening, fading copies of the window's outline.
    for (int k = 12; k >= 1; --k) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0.035);
        rounded(cr, wx - k + 4, wy - k + 10, ww + 2 * k - 8, wh + 2 * k - 8, 12 + k);
        cairo_fill(cr);
    }
    cairo_save(cr);
    rounded(cr, wx, wy, ww, wh, 12);
    cairo_clip(cr);
    cairo_translate(cr, wx, wy);
    window_content(cr, ww, wh, i * 2);
    cairo_restore(cr);

    // The pointer: a white arrow with a dark outline.
    cairo_move_to(cr, px, py);
    cairo_line_to(cr, px, py + 20);
    cairo_line_to(cr, px + 5, py + 15);
    cairo_line_to(cr, px + 9, py + 23);
    cairo_line_to(cr, px + 12, py + 21);
    cairo_line_to(cr, px + 8, py + 14);
    cairo_line_to(cr, px + 14, py + 14);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_set_line_width(cr, 1.2);
    cairo_stroke(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    Frame rgba(std::size_t{width} * height * 4);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t px32 = row[x];  // opaque: not premultiplied in effect
            std::uint8_t* o = rgba.data() + (std::size_t(y) * width + x) * 4;
            o[0] = static_cast<std::uint8_t>(px32 >> 16);
            o[1] = static_cast<std::uint8_t>(px32 >> 8);
            o[2] = static_cast<std::uint8_t>(px32);
            o[3] = 255;
        }
    }
    cairo_surface_destroy(surface);
    return rgba;
}

struct Inputs {
    std::filesystem::path folder;  // removed when the program ends
    std::vector<Frame> frames;
    std::filesystem::path raw;  // the frames, one after another, for ffmpeg
};

Inputs* made_inputs = nullptr;

const Inputs& inputs() {
    static const auto* in = [] {
        auto* made = new Inputs;
        made_inputs = made;
        char pattern[] = "/tmp/orvelle-gif-bench-XXXXXX";
        made->folder = ::mkdtemp(pattern);
        for (int i = 0; i < frame_count; ++i) {
            made->frames.push_back(draw(i));
        }
        made->raw = made->folder / "frames.rgba";
        std::ofstream out(made->raw, std::ios::binary);
        for (const auto& f : made->frames) {
            out.write(reinterpret_cast<const char*>(f.data()),
                      static_cast<std::streamsize>(f.size()));
        }
        // A look at one frame, for whoever runs this.
        const auto png = made->folder / "frame-075.png";
        orvelle_encode_test::run_program(
            {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "960x540",
             "-i", made->raw.string(), "-vf", "select=eq(n\\,75)", "-frames:v", "1", png.string()});
        return made;
    }();
    return *in;
}

bool encode_ours(const std::vector<Frame>& frames, const std::filesystem::path& out) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto writer = GifWriter::start(fd, out.string(), width, height);
    if (!writer) {
        return false;
    }
    std::vector<std::uint8_t> indices(std::size_t{width} * height);
    Quantiser q;
    for (const auto& f : frames) {
        const auto palette = q.quantise(f, width, height, indices);
        if (!palette || !writer->add_frame(*palette, indices)) {
            return false;
        }
    }
    return writer->finish().has_value();
}

bool encode_ffmpeg(const std::filesystem::path& raw, const std::filesystem::path& out) {
    const auto ran = orvelle_encode_test::run_program(
        {"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "960x540", "-r",
         "15", "-i", raw.string(), "-vf",
         "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none",
         out.string()});
    return ran.status == 0;
}

// Mean over frames of the PSNR (R, G, B together) of the file's frames,
// decoded by ffmpeg, against the input; 0 when the frame counts differ.
double mean_psnr(const std::filesystem::path& gif, const std::vector<Frame>& frames) {
    const auto decoded = gif.string() + ".rgba";
    const auto ran = orvelle_encode_test::run_program(
        {"ffmpeg", "-v", "error", "-y", "-i", gif.string(), "-fps_mode", "passthrough", "-f",
         "rawvideo", "-pix_fmt", "rgba", decoded});
    if (ran.status != 0) {
        return 0;
    }
    std::ifstream in(decoded, std::ios::binary);
    Frame got(std::size_t{width} * height * 4);
    double sum = 0;
    std::size_t n = 0;
    while (in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(got.size()))) {
        if (n >= frames.size()) {
            return 0;
        }
        double se = 0;
        for (std::size_t i = 0; i < got.size(); i += 4) {
            for (std::size_t c = 0; c < 3; ++c) {
                const double d = double(got[i + c]) - double(frames[n][i + c]);
                se += d * d;
            }
        }
        const double mse = se / (double(width) * height * 3);
        sum += mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
        ++n;
    }
    std::filesystem::remove(decoded);
    return n == frames.size() ? sum / static_cast<double>(n) : 0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GifVsFfmpeg(benchmark::State& state) {
    const Inputs& in = inputs();
    const auto ours_file = in.folder / "ours.gif";
    const auto ffmpeg_file = in.folder / "ffmpeg.gif";
    double ours_s = 0, ffmpeg_s = 0;
    for (auto _ : state) {
        // Alternating, so both see the same load.
        auto start = std::chrono::steady_clock::now();
        if (!encode_ours(in.frames, ours_file)) {
            state.SkipWithError("our GIF failed");
            return;
        }
        ours_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!encode_ffmpeg(in.raw, ffmpeg_file)) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ffmpeg_s += seconds_since(start);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["ours_ms_per_frame"] = ours_s / runs / frame_count * 1000;
    state.counters["ffmpeg_ms_per_frame"] = ffmpeg_s / runs / frame_count * 1000;
    state.counters["time_ratio"] = ours_s / ffmpeg_s;
    state.counters["ours_kB"] = static_cast<double>(std::filesystem::file_size(ours_file)) / 1000;
    state.counters["ffmpeg_kB"] =
        static_cast<double>(std::filesystem::file_size(ffmpeg_file)) / 1000;
    state.counters["ours_psnr_dB"] = mean_psnr(ours_file, in.frames);
    state.counters["ffmpeg_psnr_dB"] = mean_psnr(ffmpeg_file, in.frames);
}
BENCHMARK(BM_GifVsFfmpeg)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// The two steps of ours on their own, per frame: palette with mapping, and
// writing.
void BM_OurSteps(benchmark::State& state) {
    const Inputs& in = inputs();
    std::vector<std::uint8_t> indices(std::size_t{width} * height);
    double quantise = 0, write = 0;
    const auto file = in.folder / "steps.gif";
    for (auto _ : state) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        auto writer = GifWriter::start(fd, file.string(), width, height).value();
        Quantiser q;
        for (const auto& f : in.frames) {
            auto start = std::chrono::steady_clock::now();
            const auto palette = q.quantise(f, width, height, indices).value();
            quantise += seconds_since(start);
            start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(writer.add_frame(palette, indices));
            write += seconds_since(start);
        }
        benchmark::DoNotOptimize(writer.finish());
    }
    const double frames = static_cast<double>(state.iterations()) * frame_count;
    state.counters["quantise_ms"] = quantise / frames * 1000;
    state.counters["write_ms"] = write / frames * 1000;
}
BENCHMARK(BM_OurSteps)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A package whose screen recording shows the frames; empty on failure.
std::filesystem::path package_of(const Inputs& in) {
    using namespace orvelle_encode;
    const auto folder = in.folder / "package";
    std::filesystem::create_directories(folder);
    pipeline::ExportConfig config;
    config.video = {.threads = 0,
                    .width = width,
                    .height = height,
                    .fps_num = fps,
                    .fps_den = 1,
                    .kbps = 4'000,
                    .codec = types::VideoCodec::H264,
                    .effort = 0};
    auto sink = sink::FileSink::create(folder / "screen.mp4");
    if (!sink) {
        return {};
    }
    auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
    if (!exporter) {
        return {};
    }
    for (std::size_t i = 0; i < in.frames.size(); ++i) {
        auto picture = std::make_shared<const types::I420>(
            color::to_i420(in.frames[i], width, height, std::size_t{width} * 4, true, 0));
        if (!exporter->send(pipeline::Msg::Video{std::move(picture),
                                                 static_cast<std::int64_t>(i) * 1'000'000 / fps})) {
            return {};
        }
    }
    if (!std::move(*exporter).finish()) {
        return {};
    }
    return folder;
}

void BM_ExportGif(benchmark::State& state) {
    const Inputs& in = inputs();
    const auto folder = package_of(in);
    if (folder.empty()) {
        state.SkipWithError("could not write the package");
        return;
    }
    orvelle_core::project::Media media;
    media.width = width;
    media.height = height;
    media.bounds = {0, 0, width, height};
    media.duration_ms = frame_count * 1000.0 / fps;
    const auto project = orvelle_core::project::Project::from_recording("bench", media);
    const auto out = in.folder / "export.gif";
    const auto frames = orvelle_core::track::compute_track(project.effective(), {}, 15).frame_count;
    double total_s = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = orvelle_engine::gif::export_gif(folder, project, 540, out, {});
        total_s += seconds_since(start);
        if (!result) {
            state.SkipWithError(result.error().text.c_str());
            return;
        }
        state.counters["kB"] = static_cast<double>(result->size_bytes) / 1000;
        state.counters["width"] = result->width;
        state.counters["height"] = result->height;
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["ms_per_frame"] =
        total_s / static_cast<double>(state.iterations()) / static_cast<double>(frames) * 1000;
}
BENCHMARK(BM_ExportGif)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (made_inputs != nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(made_inputs->folder, ignored);
    }
    return 0;
}
