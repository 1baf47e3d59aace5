/*
 * Saves projects on one background thread, one snapshot at a time. post stores the newest job
 * under the mutex, starts the worker on first use and wakes it. run takes that job and writes it
 * with the lock released, so later posts can replace the pending job meanwhile. It then records
 * the outcome in last_ and landed_ and asks the job's repaint handle to wake the UI. take_landed
 * hands each outcome out at most once, flush blocks until nothing is pending or being written, and
 * the destructor lets run write a pending job before the thread ends.
 */
#include "orvelle_editor/project_saver.hpp"

#include <utility>

#include "orvelle_engine/package.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_editor {

ProjectWrite package_writer() {
    // The default writer, used when post receives an empty ProjectWrite.
    return [](const std::filesystem::path& package, const orvelle_core::project::Project& project) {
        return orvelle_engine::text_result(
            orvelle_engine::package::Package(package).save_project(project));
    };
}

ProjectSaver::~ProjectSaver() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so run cannot check its wait predicate and then sleep past the
        // change.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::uint64_t ProjectSaver::post(std::filesystem::path package,
                                 orvelle_core::project::Project project, ProjectWrite write,
                                 orvelle_ui::RepaintHandle wake) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // Numbers start at 1, and each Landed carries the number of the post it wrote.
        number = ++posted_;
        if (!write)
            write = package_writer();
        // A snapshot not yet taken is dropped: this one holds every edit it held.
        pending_ =
            Job{number, std::move(package), std::move(project), std::move(write), std::move(wake)};
        if (!thread_.joinable())
            thread_ = orvelle_support::spawn_named("orvelle-save", [this] { run(); });
    }
    wake_.notify_one();
    return number;
}

std::optional<ProjectSaver::Landed> ProjectSaver::take_landed() {
    std::lock_guard lock(mutex_);
    return std::exchange(landed_, std::nullopt);
}

ProjectSaver::Landed ProjectSaver::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !pending_ && !writing_; });
    return last_;
}

void ProjectSaver::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_)
            return;  // ending with nothing left to write
        Job job = std::move(*pending_);
        pending_.reset();
        // Keeps flush waiting while the job has left pending_ but has not yet landed.
        writing_ = true;
        lock.unlock();
        std::expected<void, std::string> result = job.write(job.package, job.project);
        lock.lock();
        writing_ = false;
        last_ = Landed{job.number, std::move(result)};
        landed_ = last_;
        // A post made during the write leaves flush waiting for that newer job.
        if (!pending_)
            idle_.notify_all();
        lock.unlock();
        job.wake.request();
        lock.lock();
    }
}

}  // namespace orvelle_editor
