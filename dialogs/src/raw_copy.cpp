// The raw copy: a package's recording copied to a file the user chose, on
// the application's worker set, through a pending file that takes the chosen
// name only once complete.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_engine/output.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_support/fd.hpp"

namespace orvelle::editor::dialogs {

namespace fs = std::filesystem;

namespace {

// This is the most bytes one copy_file_range call may move, which sets the progress steps of the
// kernel path; the buffered path moves 1 MiB per read.
constexpr std::size_t chunk = std::size_t{256} << 20;  // 8 progress steps for 2 GB

std::string system_text(int err) {
    return std::generic_category().message(err);
}

// Copies all of `in` (of `size` bytes) to `out`: in the kernel where the file
// systems allow it, else through a buffer.
std::expected<void, std::string> pump(int in, int out, std::uint64_t size,
                                      const std::function<void(double)>& progress) {
    // `kernel` starts true and flips to false at most once, and `done` counts the bytes written so
    // far for progress.
    std::uint64_t done = 0;
    bool kernel = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n = -1;
        if (kernel) {
            n = ::copy_file_range(in, nullptr, out, nullptr, chunk, 0);
            // The fall back to read and write happens only before any byte has moved. The same
            // errors after that fail the copy.
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
                done == 0) {
                kernel = false;
                // The loop goes round again and retries this step with a buffered read.
                continue;
            }
        } else {
            buffer.resize(std::size_t{1} << 20);
            n = ::read(in, buffer.data(), buffer.size());
            // Writes until all n bytes read are out, so short writes are resumed and an
            // interrupted write is retried.
            for (ssize_t at = 0; n > 0 && at < n;) {
                const ssize_t w =
                    ::write(out, buffer.data() + at, static_cast<std::size_t>(n - at));
                if (w < 0) {
                    if (errno == EINTR)
                        continue;
                    return std::unexpected(system_text(errno));
                }
                at += w;
            }
        }
        // A negative n comes from copy_file_range or read, and an interrupted call is retried.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_text(errno));
        }
        // Zero bytes means the end of the input and a finished copy.
        if (n == 0)
            return {};
        done += static_cast<std::uint64_t>(n);
        // The fraction is clamped at 1 in case the file grew past its stat size. An empty source
        // never reports, which avoids a division by zero.
        if (progress && size > 0)
            progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(size)));
    }
}

}  // namespace

std::expected<void, std::string> copy_file(const fs::path& source, const fs::path& destination,
                                           const std::function<void(double)>& progress) {
    std::error_code ec;
    // A failed comparison, as when the destination does not exist yet, leaves the result false and
    // the copy goes ahead.
    if (fs::equivalent(source, destination, ec))
        return {};  // the file is already there
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return std::unexpected(system_text(errno));
    orvelle_support::UniqueFd in_fd(in);
    struct stat st {};
    if (::fstat(in, &st) != 0)
        return std::unexpected(system_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected("the recording is not a regular file");

    // The copy is written under a pending name and takes the chosen name only on commit. Every
    // early return leaves the destination name untouched.
    auto pending = orvelle_engine::output::PendingFile::create(destination);
    if (!pending)
        return std::unexpected(pending.error().text);
    const int out = pending->take_fd();
    if (out < 0)
        return std::unexpected("cannot write the copy");
    orvelle_support::UniqueFd out_fd(out);
    if (auto pumped = pump(in, out, static_cast<std::uint64_t>(st.st_size), progress); !pumped)
        return pumped;
    // The copy's descriptor is closed before the pending file is committed to its name.
    out_fd.reset();
    if (auto committed = pending->commit(); !committed)
        return std::unexpected(committed.error().text);
    return {};
}

void start_raw_copy(EditorState& editor, Menus& d, const Services& services, std::string_view media,
                    const fs::path& destination) {
    // Only one copy runs at a time, tracked by d.raw_copy, and every failure here lands in
    // editor.error_message.
    if (d.raw_copy) {
        editor.error_message = "Could not copy: another copy is still running";
        return;
    }
    auto source = orvelle_engine::package::file_inside(editor.package_path, media);
    if (!source) {
        editor.error_message = "Could not copy: the recording file is missing";
        return;
    }
    // The worker sends exactly one message, either the destination or the error text, and requests
    // a repaint so the frame loop can read `rx` and the shared progress.
    auto [tx, rx] = orvelle_support::channel::unbounded<std::expected<fs::path, std::string>>();
    auto progress = std::make_shared<std::atomic<double>>(0.0);
    try {
        services.spawn("orvelle-raw-copy", [tx, progress, source = *source, destination,
                                            repaint = services.repaint](std::stop_token) {
            auto copied = copy_file(source, destination, [&](double f) {
                progress->store(f);
                repaint.request();
            });
            (void)tx.send(copied ? std::expected<fs::path, std::string>(destination)
                                 : std::unexpected(copied.error()));
            repaint.request();
        });
    } catch (const std::system_error& e) {
        // If spawn throws, d.raw_copy stays empty and a new copy may be started.
        editor.error_message = fmt::format("Could not copy: {}", e.what());
        return;
    }
    d.raw_copy = Menus::RawCopy{std::move(progress), std::move(rx)};
}

}  // namespace orvelle::editor::dialogs
