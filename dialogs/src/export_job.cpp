// The export job: the launch on the GUI thread and the export thread.

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <vector>

#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_support/host.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle::editor::export_ui {

namespace {

namespace ex = orvelle_engine::export_;

// What the export thread is handed at launch.
struct Input {
    Project project;  // the editor's, with the motion blur of the form
    std::filesystem::path chosen;
    std::filesystem::path folder;
    ex::ExportSettings settings;
    ExportFormat format = ExportFormat::Mp4;
    bool compress = false;  // a compression pass follows (MP4 only)
    bool both = false;
    CompressPreset cpreset = CompressPreset::Balanced;
    std::filesystem::path render;
    std::string host;  // this machine's, as the render's name carries it
    std::filesystem::path compressed;
    std::uint32_t output_width = 0, output_height = 0;  // the render's size, for the cap
};

std::uint32_t per_mille(float fraction) {
    // NaN and negatives give 0, ExportJob holds the top at 1000.
    const float v = fraction * 1000.0f;
    return v > 0.0f ? static_cast<std::uint32_t>(std::fmin(v, 1000.0f)) : 0;
}

int percent(float fraction) {
    return static_cast<int>(std::round(std::fmin(std::fmax(fraction, 0.0f), 1.0f) * 100.0f));
}

// The jobs whose thread runs now, for `running_exports` (never destroyed: a
// thread may still leave it while static objects go).
struct Registry {
    std::mutex mutex;
    std::vector<const ExportJob*> jobs;  // each alive while its thread is listed
};
Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

// Lists a job for as long as its thread runs.
class Listed {
  public:
    explicit Listed(const ExportJob& job) : job_(&job) {
        std::lock_guard lock(registry().mutex);
        registry().jobs.push_back(job_);
    }
    ~Listed() {
        std::lock_guard lock(registry().mutex);
        std::erase(registry().jobs, job_);
    }
    Listed(const Listed&) = delete;
    Listed& operator=(const Listed&) = delete;

  private:
    const ExportJob* job_;
};

ExportOutcome run(const Input& in, const ExportEngine& engine, ExportJob& job,
                  const orvelle_ui::RepaintHandle& repaint) {
    const float span = in.compress ? 0.55f : 1.0f;
    const auto set = [&](float p, std::string text) {
        job.set_progress(per_mille(p * span));
        job.set_status(in.compress ? fmt::format("Step 1 of 2 · {}", text) : std::move(text));
        repaint.request();
    };
    const ex::Progress render_progress = [&](float p) {
        set(p, fmt::format("Rendering… {}%", percent(p)));
        return !job.cancelled();
    };

    std::string message;
    if (in.format == ExportFormat::Gif) {
        auto done =
            engine.gif(in.folder, in.project, in.settings.height, in.render, render_progress);
        if (!done)
            return ExportFailure{job.cancelled() ? "Cancelled" : done.error().text};
        message = fmt::format("Saved {} ({}×{}).", size_text(double(done->size_bytes)), done->width,
                              done->height);
    } else {
        auto done = engine.video(in.folder, in.project, in.settings, in.render, render_progress);
        if (!done)
            return ExportFailure{job.cancelled() ? "Cancelled" : done.error().text};
        message = fmt::format("Saved {} · {}×{} · {} frames · {}",
                              size_text(double(done->summary.bytes_written)), done->width,
                              done->height, done->frames, done->summary.encoder_name);
    }
    if (!in.compress)
        return ExportSuccess{in.chosen, std::move(message)};

    std::error_code ec;
    const auto rendered = std::filesystem::file_size(in.render, ec);
    const double rendered_bytes = ec ? 0.0 : double(rendered);
    const PresetSettings preset = preset_settings(in.cpreset);
    orvelle_engine::compress::CompressOptions options;
    options.input = in.render;
    options.output = in.compressed;
    options.height = preset.height_limit;
    options.audio_kbps = preset.audio_kbps;
    // The pass never plans more than 98 % of the render's video rate, so the
    // compressed file is the smaller one, as the card said.
    {
        std::uint32_t w = in.output_width, h = in.output_height;
        if (preset.height_limit && h > *preset.height_limit) {
            const double s = double(*preset.height_limit) / double(h);
            w = static_cast<std::uint32_t>(std::trunc(w * s));
            h = *preset.height_limit;
        }
        options.quality =
            capped_quality(preset.quality, in.settings.fps, w, h, in.settings.kbps.value_or(0));
    }
    const orvelle_engine::compress::Progress compress_progress = [&](float p) {
        job.set_progress(per_mille(p * 0.45f + 0.55f));
        job.set_status(fmt::format("Step 2 of 2 · Compressing… {}%", percent(p)));
        repaint.request();
        return !job.cancelled();
    };
    auto pass = engine.compress(options, compress_progress);
    if (pass) {
        if (!in.both)
            std::filesystem::remove(in.render, ec);  // errors ignored: a temporary file
        return ExportSuccess{in.compressed, fmt::format("Saved! {} → {}", size_text(rendered_bytes),
                                                        size_text(double(*pass)))};
    }
    if (in.both)
        return ExportFailure{pass.error().text};
    // The finished full-size export is kept under the name the user chose.
    std::filesystem::rename(in.render, in.chosen, ec);
    if (ec) {
        return ExportFailure{fmt::format("{}; the full-size export stays at {}", pass.error().text,
                                         in.render.string())};
    }
    return ExportSuccess{in.chosen,
                         pass.error().kind == orvelle_engine::Failure::Kind::Cancelled
                             ? std::string("Compression cancelled; the full-size export was kept.")
                             : fmt::format("Compression failed: {}; the full-size export was kept.",
                                           pass.error().text)};
}

}  // namespace

Running running_exports() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    Running out;
    out.count = r.jobs.size();
    std::uint64_t sum = 0;
    for (const ExportJob* job : r.jobs)
        sum += job->progress();
    if (out.count > 0)
        out.per_mille = static_cast<std::uint32_t>(sum / out.count);
    return out;
}

ExportEngine engine_exports() {
    return {
        [](const auto& folder, const auto& project, const auto& settings, const auto& output,
           const auto& progress) {
            return ex::export_project(folder, project, settings, output, progress);
        },
        [](const auto& folder, const auto& project, std::uint32_t height, const auto& output,
           const auto& progress) {
            return orvelle_engine::gif::export_gif(folder, project, height, output, progress);
        },
        [](const auto& options, const auto& progress) {
            return orvelle_engine::compress::compress_video(options, progress);
        },
    };
}

Spawn spawn_in(orvelle_support::Workers& set) {
    return [&set](std::string name, std::function<void(std::stop_token)> work) {
        set.start(std::move(name), std::move(work));
    };
}

void launch(EditorState& editor, ExportState& state, const Services& services,
            const std::filesystem::path& chosen) {
    Input in;
    in.project = editor.project;
    in.project.config.animations.motion_blur = state.motion_blur ? 0.8 : 0.0;
    in.chosen = chosen;
    in.folder = editor.package_path;
    in.format = state.format;
    in.compress = state.compress && state.format == ExportFormat::Mp4;
    in.both = state.both;
    in.cpreset = state.cpreset;

    const Estimate planned = estimate(state, in.project);
    in.output_width = planned.width;
    in.output_height = planned.height;
    in.settings.kbps = planned.video_kbps;
    in.settings.threads = 0;
    in.settings.height = export_height(state);
    in.settings.fps = state.fps;
    in.settings.webm = state.format == ExportFormat::WebM ? 1 : 0;
    in.settings.audio = true;
    in.settings.codec = export_codec(state);
    in.settings.effort = quality_effort(state.quality);
    in.settings.hardware = 0;
    const std::uint32_t pid = services.pid ? services.pid : static_cast<std::uint32_t>(::getpid());
    in.host = services.host.empty() ? orvelle_support::file_host_name() : services.host;
    in.render = render_path(chosen, in.compress, in.both, in.host, pid);
    if (in.compress)
        in.compressed = compressed_path(chosen);

    // Only a successful save clears the unsaved flag: after a failure the
    // window still asks before it closes, and the export runs from the copy.
    // The save waits for the package's writer, so no earlier snapshot lands
    // after this one.
    if (services.write)
        editor.save_now(services.write);
    editor.stop_playback();

    auto job = std::make_shared<ExportJob>();
    state.open = false;
    try {
        services.spawn("orvelle-export", [in = std::move(in), engine = services.engine, job,
                                          repaint = services.repaint](std::stop_token stop) {
            // Quitting the program asks the job to stop like its Cancel.
            std::stop_callback on_stop(stop, [&job] { job->cancel(); });
            remove_stale_renders(in.chosen.parent_path(), in.host);
            ExportOutcome outcome = [&] {
                const Listed listed(*job);
                return run(in, engine, *job, repaint);
            }();
            const bool orphan = job.use_count() == 1;  // its editor window is gone
            if (orphan) {
                if (const auto* ok = std::get_if<ExportSuccess>(&outcome))
                    orvelle_support::log("export of {} finished: {}", in.chosen.string(),
                                         ok->message);
                else
                    orvelle_support::log("export of {} failed: {}", in.chosen.string(),
                                         std::get<ExportFailure>(outcome).text);
            }
            job->finish(std::move(outcome));
            repaint.request();
        });
    } catch (const std::system_error& e) {
        state.job.reset();
        state.result = ExportFailure{fmt::format("could not start the export: {}", e.what())};
        return;
    }
    state.job = std::move(job);
}

}  // namespace orvelle::editor::export_ui
