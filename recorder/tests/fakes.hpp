#pragma once
// Scripted stand-ins for the recorder's services: a clock the test moves, an
// engine whose starts and stops the test decides (and can hold back), fixed
// listings and an editor port that records what the flow asks of it.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_engine/package.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_recorder/recorder.hpp"

namespace orvelle_recorder_testing {

using namespace orvelle::recorder;
namespace fs = std::filesystem;

class FakeClock final : public Clock {
  public:
    Instant now() const override { return t; }
    std::int64_t unix_seconds() const override { return unix; }
    void advance(std::chrono::nanoseconds d) { t += d; }
    Instant t = Instant{} + std::chrono::hours(1000);
    std::int64_t unix = 1714554423;  // 2024-05-01 09:07:03 UTC
};

// A door a thread waits at until the test opens it.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Waits until open, at most `limit`; whether it opened.
    bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        std::unique_lock lock(mutex_);
        if (!limit) {
            cv_.wait(lock, [&] { return open_; });
            return true;
        }
        return cv_.wait_for(lock, *limit, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;  // guarded by mutex_
};

// The engine: a start succeeds unless `fail_start` is set; a stop writes a
// small project into the package (camera-only when `camera_only`) unless
// `fail_stop` is set. Stops wait for `stop_gate` first, up to `stop_wait`
// (none: until it opens).
class FakeEngine final : public Engine {
  public:
    struct Script {
        std::optional<std::string> fail_start;
        std::optional<std::string> fail_stop;
        bool camera_only = false;
        bool disabled_clip = false;
        bool with_zooms = false;
        std::optional<fs::path> reported_package;    // the folder a stop reports, if not its own
        std::optional<std::string> camera_left_out;  // why a start goes without the camera
        std::optional<std::string> microphone_left_out;    // ... the microphone
        std::optional<std::string> system_audio_left_out;  // ... the system sound
        std::optional<std::chrono::milliseconds> start_wait = std::chrono::milliseconds(0);
        std::optional<std::chrono::milliseconds> stop_wait = std::chrono::milliseconds(0);
    };
    // The script as it stands now (the test changes it between commands).
    Script current() {
        std::lock_guard lock(mutex);
        return script;
    }

    std::expected<std::unique_ptr<Running>, std::string> start(RecordOptions options) override {
        {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            started.push_back(options);
            start_thread = name;
        }
        start_gate.wait(current().start_wait);
        const Script s = current();
        if (s.fail_start)
            return std::unexpected(*s.fail_start);
        return std::make_unique<Run>(*this, std::move(options.package), s);
    }

    std::mutex mutex;
    Script script;                       // guarded by mutex
    std::vector<RecordOptions> started;  // guarded by mutex
    std::string start_thread;            // the name of the thread that started; guarded by mutex
    std::atomic<int> released{0};        // recordings dropped, stopped or not
    std::atomic<int> stops{0};
    Gate start_gate;
    Gate stop_gate;

  private:
    class Run final : public Running {
      public:
        Run(FakeEngine& engine, fs::path folder, const Script& script)
            : engine_(engine), folder_(std::move(folder)), script_(script) {}
        ~Run() override { ++engine_.released; }
        const fs::path& folder() const override { return folder_; }
        std::shared_ptr<LiveStats> stats() const override { return stats_; }
        std::optional<std::string> camera_left_out() const override {
            return script_.camera_left_out;
        }
        std::optional<std::string> microphone_left_out() const override {
            return script_.microphone_left_out;
        }
        std::optional<std::string> system_audio_left_out() const override {
            return script_.system_audio_left_out;
        }
        std::expected<Finished, std::string> stop() override {
            ++engine_.stops;
            engine_.stop_gate.wait(engine_.current().stop_wait);
            const Script script = engine_.current();
            if (script.fail_stop)
                return std::unexpected(*script.fail_stop);
            orvelle_core::project::Media media;
            media.camera_only = script.camera_only;
            auto project =
                orvelle_core::project::Project::from_recording(folder_.stem().native(), media);
            project.scene.slices.resize(2);
            project.scene.slices.edit()[0].source_end_ms = 1000;
            project.scene.slices.edit()[1].source_start_ms = 1000;
            project.scene.slices.edit()[1].source_end_ms = 2000;
            project.scene.slices.edit()[1].disabled = script.disabled_clip;
            if (script.with_zooms)
                project.scene.zooms.resize(1);
            if (auto err = orvelle_engine::package::Package(folder_).save_project(project); !err)
                return std::unexpected(err.error().text);
            return Finished{std::move(project), script.reported_package.value_or(folder_), "fake",
                            60, 2000.0};
        }

      private:
        FakeEngine& engine_;
        fs::path folder_;
        Script script_;  // as it was at the start
        std::shared_ptr<LiveStats> stats_ = std::make_shared<LiveStats>();
    };
};

class FakeListings final : public Listings {
  public:
    std::expected<orvelle_capture::Sources, std::string> sources() override {
        ++source_calls;
        std::lock_guard lock(mutex);
        return next_sources;
    }
    std::vector<orvelle_audio::devices::DeviceInfo> devices() override {
        ++device_calls;
        std::lock_guard lock(mutex);
        return next_devices;
    }
    std::vector<orvelle_capture::camera::CameraListing> cameras() override {
        std::lock_guard lock(mutex);
        return next_cameras;
    }
    void set_sources(std::expected<orvelle_capture::Sources, std::string> s) {
        std::lock_guard lock(mutex);
        next_sources = std::move(s);
    }

    std::atomic<int> source_calls{0};
    std::atomic<int> device_calls{0};
    std::mutex mutex;
    std::expected<orvelle_capture::Sources, std::string> next_sources;  // guarded by mutex
    std::vector<orvelle_audio::devices::DeviceInfo> next_devices;       // guarded by mutex
    std::vector<orvelle_capture::camera::CameraListing> next_cameras;   // guarded by mutex
};

// Two displays, the second one the main display, and one window.
inline orvelle_capture::Sources two_displays() {
    orvelle_capture::Sources s;
    s.displays.push_back({"Display 1", -1920, 0, 1920, 1080, 11, false});
    s.displays.push_back({"Main Display", 0, 0, 2560, 1440, 22, true});
    s.windows.push_back({"Notes", "notes", 10, 10, 800, 600, 0x400001});
    return s;
}

// What the flow asked of the editors it opened.
struct EditorLog {
    int opened = 0;
    int jump_cuts = 0;
    int zooms = 0;
    int writes = 0;
    bool unsaved = false;
    std::optional<std::string> error;
};

class FakeEditorPort final : public EditorPort {
  public:
    std::expected<std::unique_ptr<Editor>, std::string> open(const fs::path& folder) override {
        auto project = orvelle_engine::package::Package(folder).load_project();
        if (!project)
            return std::unexpected(project.error().text);
        ++log.opened;
        return std::make_unique<FakeEditor>(log, folder, std::move(*project));
    }
    EditorLog log;

  private:
    class FakeEditor final : public Editor {
      public:
        FakeEditor(EditorLog& log, fs::path folder, orvelle_core::project::Project project)
            : log_(log), folder_(std::move(folder)), project_(std::move(project)) {}
        const orvelle_core::project::Project& project() const override { return project_; }
        void auto_jump_cuts(double, double, double) override {
            ++log_.jump_cuts;
            log_.unsaved = true;
        }
        void auto_zoom() override {
            ++log_.zooms;
            project_.scene.zooms.resize(2);
            log_.unsaved = true;
        }
        std::optional<std::string> write_project() override {
            ++log_.writes;
            auto done = orvelle_engine::package::Package(folder_).save_project(project_);
            return done ? std::nullopt : std::optional(done.error().text);
        }
        void set_error(std::string text) override { log_.error = std::move(text); }
        bool unsaved() const override { return log_.unsaved; }
        void mark_saved() override { log_.unsaved = false; }
        fs::path package_path() const override { return folder_; }
        void stop_audio() override {}
        std::optional<fs::path> take_folder_to_open() override { return std::nullopt; }
        std::optional<fs::path> take_file_to_compress() override { return std::nullopt; }
        std::optional<SaveAnswer> take_save_answer() override { return std::nullopt; }
        PendingRequest pending() const override { return {}; }
        void set_pending(PendingRequest) override {}
        bool draw(orvelle_ui::Frame&) override { return false; }

      private:
        EditorLog& log_;
        fs::path folder_;
        orvelle_core::project::Project project_;
    };
};

}  // namespace orvelle_recorder_testing
