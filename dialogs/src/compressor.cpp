// The compressor's working side: a file's properties, the estimate, the
// output's name, the job and its worker, and the job check.

#include "orvelle_dialogs/compressor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle::compressor {

namespace {

namespace cp = orvelle_engine::compress;
namespace mp4read = orvelle_encode::mp4read;
using orvelle_support::saturate_cast;

// Halves away from zero, as std::round.
long long nearest(double v) {
    // Values beyond long long's range saturate to its limits.
    return saturate_cast<long long>(std::round(v));
}

}  // namespace

// [SECTION] Source

Source describe(std::filesystem::path path, const Facts& facts) {
    Source s;
    s.path = std::move(path);
    // The frame rate comes from the decode timestamps. For example, 61 samples spanning 1,000,000
    // µs give 60 fps. With fewer than two samples, `fps` keeps its default.
    if (facts.samples >= 2) {
        // At least 1 µs, so identical timestamps cannot divide by zero.
        const double span = double(std::max<std::int64_t>(facts.last_us - facts.first_us, 1));
        s.fps = double(facts.samples - 1) * 1'000'000.0 / span;
    }
    // At least 1 ms, so the bitrate below has a nonzero divisor.
    s.duration_s = std::max(double(facts.duration_us) / 1'000'000.0, 0.001);
    // An unknown size gives 0 bytes and so 0 kbps, which estimate and job_quality treat as no
    // source bitrate.
    s.size_bytes = facts.size.value_or(0);
    // For example, 15,000,000 bytes over 60 s give 2000 kbps.
    s.kbps = double(s.size_bytes) * 8.0 / s.duration_s / 1000.0;
    s.width = facts.width;
    s.height = facts.height;
    s.has_audio = facts.has_audio;
    return s;
}

std::expected<Source, std::string> read_source(const std::filesystem::path& path) {
    auto opened = mp4read::Mp4File::open(path);
    if (!opened)
        return std::unexpected(fmt::format("{}", opened.error()));
    const auto& tracks = opened->tracks();
    // The first video track is used; audio counts when any track is audio.
    const auto video = std::ranges::find_if(
        tracks, [](const mp4read::Track& t) { return t.kind == mp4read::TrackKind::Video; });
    if (video == tracks.end())
        return std::unexpected(std::string("no video track"));
    Facts facts;
    facts.samples = video->samples.size();
    if (!video->samples.empty()) {
        facts.first_us = video->samples.front().dts_us;
        facts.last_us = video->samples.back().dts_us;
    }
    facts.duration_us = opened->duration_us();
    facts.width = video->width;
    facts.height = video->height;
    facts.has_audio = std::ranges::any_of(
        tracks, [](const mp4read::Track& t) { return t.kind == mp4read::TrackKind::Audio; });
    std::error_code ec;
    // A failed size query leaves `size` unset rather than failing the read.
    if (const auto size = std::filesystem::file_size(path, ec); !ec)
        facts.size = size;
    return describe(path, facts);
}

std::string size_text(double bytes) {
    // Decimal units. For example, 9,500,000 gives "9.50 MB", 250,000,000 gives "250.0 MB" and
    // 2.5e9 gives "2.50 GB".
    if (bytes < 10'000'000.0)
        return fmt::format("{:.2f} MB", bytes / 1e6);
    if (bytes < 1'000'000'000.0)
        return fmt::format("{:.1f} MB", bytes / 1e6);
    return fmt::format("{:.2f} GB", bytes / 1e9);
}

std::string details(const Source& s) {
    // Floored to whole seconds. For example, 125.7 s shows as "2:05".
    const auto seconds = saturate_cast<std::uint64_t>(std::floor(s.duration_s));
    return fmt::format("{}×{} · {:.0f} fps · {}:{:02} · {} · {} kbps{}", s.width, s.height, s.fps,
                       seconds / 60, seconds % 60, size_text(double(s.size_bytes)), nearest(s.kbps),
                       s.has_audio ? " · audio" : "");
}

std::string file_name(const std::filesystem::path& path) {
    return orvelle_support::utf8::to_valid(path.filename().native());
}

std::string suggested_name(const std::filesystem::path& source) {
    // For example, "clip.mov" suggests "clip (compressed).mp4".
    return fmt::format("{} (compressed).mp4",
                       orvelle_support::utf8::to_valid(source.filename().stem().native()));
}

// [SECTION] Job

void Job::finish(Outcome outcome) {
    // The mutex guards `result_`, which the worker writes and the GUI reads.
    std::lock_guard lock(mutex_);
    result_ = std::move(outcome);
}

std::optional<Outcome> Job::take() {
    std::lock_guard lock(mutex_);
    // Taking empties the slot, so each outcome is delivered once.
    return std::exchange(result_, std::nullopt);
}

float job_quality(float quality, const cp::Plan& plan, double source_kbps) {
    // Written as !(x > 0) so NaN, like zero or a negative rate, leaves the quality unchanged.
    if (!(source_kbps > 0))
        return quality;
    return orvelle::editor::export_ui::capped_quality(quality, plan.encoder_fps, plan.width,
                                                      plan.height, source_kbps);
}

// [SECTION] Window

Compressor::Compressor(Services services) : services_(std::move(services)) {}

Compressor::~Compressor() {
    // The window only asks the job to stop. The worker holds its own shared_ptr, so the Job
    // outlives the window.
    if (job)
        job->cancel = true;
}

void Compressor::load(std::filesystem::path path) {
    auto read = read_source(path);
    // A failed read keeps any earlier source and only sets the message.
    if (!read) {
        message = fmt::format("Could not read that file: {}", read.error());
        return;
    }
    source = std::move(*read);
    message.clear();
    last_output.reset();
}

std::optional<std::pair<double, double>> Compressor::estimate() const {
    if (!source)
        return std::nullopt;
    const Source& s = *source;
    double w = s.width, h = s.height;
    // Resolution is only ever scaled down, keeping the aspect. For example, a 1920×1080 source at
    // target 720 gives 1280×720.
    if (target_height && *target_height < s.height) {
        const double scale = double(*target_height) / double(s.height);
        h = std::trunc(scale * s.height);
        w = std::trunc(scale * s.width);
    }
    // The frame rate is capped at the source's, rounded, and never below 1.
    const double f = std::round(target_fps ? std::min(double(*target_fps), s.fps) : s.fps);
    double v = cp::planned_kbps(saturate_cast<std::uint32_t>(std::max(f, 1.0)),
                                saturate_cast<std::uint32_t>(w), saturate_cast<std::uint32_t>(h),
                                quality) *
               1000.0;
    // The video rate is capped at 98% of the source rate, when that rate is known.
    if (s.kbps > 0)
        v = std::min(v, s.kbps * 1000.0 * 0.98);
    const double audio = s.has_audio && keep_audio ? 128'000.0 : 0.0;
    // Returns the total bytes and the video bits per second. For example, 60 s × (2,000,000 +
    // 128,000) ÷ 8 = 15,960,000 bytes.
    return std::pair{s.duration_s * (v + audio) * 0.125, v};
}

void Compressor::start() {
    // Does nothing without a source, during a job, while a chooser is pending, or without a file
    // service.
    if (!source || job || asking_ || !services_.files)
        return;
    desktop::FileRequest request;
    request.kind = desktop::FileRequest::Kind::Save;
    request.title = "Compress video";
    request.start = source->path.parent_path() / suggested_name(source->path);
    request.filter = desktop::FileFilter{"MP4", {"*.mp4"}};
    // The request kind is remembered only when the chooser opened, so take_file_answer knows to
    // begin a job.
    if (services_.files->ask(request))
        asking_ = request.kind;
}

void Compressor::begin(const std::filesystem::path& output) {
    if (!source || job)
        return;
    const Source& s = *source;
    cp::CompressOptions options;
    options.input = s.path;
    options.output = output;
    options.height = target_height;
    if (target_fps)
        options.fps = float(*target_fps);
    options.keep_audio = keep_audio;
    // The same 128 kbps audio rate the estimate assumes.
    options.audio_kbps = 128;
    options.quality = job_quality(quality, cp::plan(s.width, s.height, s.fps, options), s.kbps);

    auto started = std::make_shared<Job>();
    try {
        services_.spawn("orvelle-compress", [options, started, compress = services_.compress,
                                             repaint = services_.repaint](std::stop_token stop) {
            // Quitting the program asks the job to stop like its Cancel.
            std::stop_callback on_stop(stop, [&started] { started->cancel = true; });
            Job& j = *started;
            auto written = compress(options, [&j, &repaint](float fraction) {
                // Progress is kept in thousandths. For example, 0.5 gives 500. Values above 1
                // clamp to 1000; negative values and NaN give 0.
                const float v = fraction * 1000.0f;
                j.progress = v > 0.0f ? static_cast<std::uint32_t>(std::fmin(v, 1000.0f)) : 0;
                repaint.request();
                // Returning false tells the compression to stop once cancel is set.
                return !j.cancel.load();
            });
            if (written)
                j.finish(Done{options.output, *written});
            else
                j.finish(std::unexpected(std::move(written.error())));
            // A use count of one means the window has dropped the Job, so no message can show the
            // failure; it is logged instead. Cancellations are not logged.
            if (started.use_count() == 1 && !written &&
                written.error().kind != orvelle_engine::Failure::Kind::Cancelled)
                orvelle_support::log("compression of {} failed: {}", options.input.string(),
                                     written.error().text);
            repaint.request();
        });
    } catch (const std::system_error& e) {
        message = fmt::format("Failed: could not start the compression: {}", e.what());
        return;
    }
    job = std::move(started);
    message.clear();
}

void Compressor::check_job() {
    if (!job)
        return;
    auto outcome = job->take();
    if (!outcome) {
        // No outcome yet: another frame is requested so the next check comes within 100 ms.
        services_.repaint.request_after(std::chrono::milliseconds(100));
        return;
    }
    // The job is dropped before the message is set, so a new job can start.
    job.reset();
    if (!*outcome) {
        message = outcome->error().kind == orvelle_engine::Failure::Kind::Cancelled
                      ? std::string("Cancelled")
                      : fmt::format("Failed: {}", outcome->error());
        return;
    }
    const double orig = source ? double(source->size_bytes) : 0.0;
    const double out = double((*outcome)->bytes);
    // For example, 100 MB down to 25 MB is 75% smaller. A larger output shows 0%, and so does an
    // unknown original size.
    const long long saving = orig > 0 ? nearest(std::max((1.0 - out / orig) * 100.0, 0.0)) : 0;
    message = fmt::format("Done — {} → {} ({}% smaller)", size_text(orig), size_text(out), saving);
    last_output = (*outcome)->output;
}

void Compressor::take_file_answer() {
    if (!asking_ || !services_.files)
        return;
    auto answer = services_.files->try_answer();
    if (!answer)
        return;
    // The pending request is cleared on any answer, including a failure, so a new chooser can be
    // asked for.
    const auto kind = *std::exchange(asking_, std::nullopt);
    if (!*answer) {
        message = fmt::format("Could not show the file chooser: {}", answer->error());
        return;
    }
    const desktop::FileChoice& choice = **answer;
    if (!choice)
        return;  // cancelled: nothing changes
    // An open request loads the chosen file; a save request starts the job with that output path.
    if (kind == desktop::FileRequest::Kind::Open)
        load(*choice);
    else
        begin(*choice);
}

}  // namespace orvelle::compressor
