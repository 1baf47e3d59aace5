/*
 * Tests recording packages and the atomic file helpers they use. They cover creating package
 * folders under free names, loading and saving project.json, reading the input log, and listing
 * packages. Each test works in a fresh folder from TempDirTest. Writes go through
 * write_file_atomically, whose flush to storage a SyncSeam can swap out to make the disk fail;
 * reads go through read_regular_file with a size cap. Many tests then check the folder's names to
 * show that no temporary file was left behind.
 */
#include "orvelle_engine/package.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/output.hpp"
#include "orvelle_support/log.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using orvelle_core::project::Project;
using orvelle_engine::atomic_file::write_file_atomically;
using orvelle_engine::package::list_packages;
using orvelle_engine::package::Package;

class PackageTest : public orvelle_engine_test::TempDirTest {
  protected:
    // Writes the bytes straight through a stream, with no atomic rename, to set up a file that a
    // test then reads.
    static void write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const fs::path& path) {
        // Reads through the capped reader with a 1 MiB cap (1 << 20 bytes); any failure reads as
        // an empty string.
        return orvelle_engine::atomic_file::read_regular_file(path, 1 << 20).value_or("");
    }
};

// Every flush to storage of the atomic writes, through the test seam.
class SyncSeam {
  public:
    // set_sync_for_tests installs sync and returns the function it replaced, which the destructor
    // puts back, so a seam lasts exactly its scope.
    explicit SyncSeam(orvelle_engine::atomic_file::SyncFunction sync)
        : before_(orvelle_engine::atomic_file::set_sync_for_tests(sync)) {}
    ~SyncSeam() { orvelle_engine::atomic_file::set_sync_for_tests(before_); }
    // Copying is deleted so that the old function is restored only once.
    SyncSeam(const SyncSeam&) = delete;
    SyncSeam& operator=(const SyncSeam&) = delete;

  private:
    orvelle_engine::atomic_file::SyncFunction before_;
};

std::set<std::string> names_in(const fs::path& dir) {
    // A set, so comparisons ignore the order of the folder listing.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(PackageTest, CreateInTakesTheNextFreeNameAndMakesMissingParents) {
    // "Recording S" is taken by a folder and "Recording S 2" by a plain file, so create_in must
    // skip both and use " 3".
    fs::create_directory(dir_ / "Recording S.orvelle");
    write(dir_ / "Recording S 2.orvelle", "a plain file counts as taken");
    const auto made = Package::create_in(dir_, "S");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->path(), dir_ / "Recording S 3.orvelle");
    EXPECT_TRUE(fs::is_directory(made->path()));

    // The stem goes into the name unchanged, and the missing parents a and b are made.
    const auto nested = Package::create_in(dir_ / "a" / "b", "2026-12-12 17.06.33");
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->path(), dir_ / "a" / "b" / "Recording 2026-12-12 17.06.33.orvelle");
    EXPECT_TRUE(fs::is_directory(nested->path()));

    write(dir_ / "file", "");
    // A parent that is a regular file cannot hold a package, so create_in fails.
    EXPECT_FALSE(Package::create_in(dir_ / "file", "S"));
}

TEST_F(PackageTest, CallersStartingInOneSecondGetFoldersOfTheirOwn) {
    constexpr int callers = 8;
    std::vector<fs::path> made(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        // Eight threads ask for the same stem at once; each must get a folder of its own.
        threads.emplace_back([&, i] {
            if (auto p = Package::create_in(dir_, "S"))
                made[static_cast<std::size_t>(i)] = p->path();
        });
    }
    for (auto& t : threads)
        t.join();
    const std::set<fs::path> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(callers));
    // made starts as empty paths, so an empty path here means a call failed. Together with the
    // size check, this shows all eight calls succeeded with distinct folders.
    EXPECT_FALSE(distinct.contains(fs::path()));
}

TEST_F(PackageTest, LoadProjectReportsMissingInvalidAndUnreadableFiles) {
    const Package package(dir_);
    auto missing = package.load_project();
    ASSERT_FALSE(missing);
    // A missing file reports the system's error text after the prefix.
    EXPECT_EQ(missing.error().text, "cannot read project: No such file or directory");

    write(dir_ / "project.json", "not json");
    auto invalid = package.load_project();
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().text.starts_with("invalid project: ")) << invalid.error();
    EXPECT_NE(invalid.error().text.find(" at line 1 column "), std::string::npos)
        << invalid.error();

    // A named pipe without a writer would block a plain open forever.
    fs::remove(dir_ / "project.json");
    // project.json becomes a FIFO with no writer; the load must refuse it as not a regular file
    // within a second instead of waiting.
    ASSERT_EQ(::mkfifo((dir_ / "project.json").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    auto pipe = package.load_project();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().text, "cannot read project: not a regular file");
}

TEST_F(PackageTest, SaveProjectWritesPrettyJsonThatReadsBack) {
    const Package package(dir_);
    Project project;
    project.name = "Demo";
    project.media.duration_ms = 1234.5;
    ASSERT_TRUE(package.save_project(project));
    // Saving leaves only project.json, so the temporary file used for the atomic write is gone.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"project.json"});
    const std::string text = read(dir_ / "project.json");
    // The text begins with a brace, a line break and a two-space indent, which shows it is
    // pretty-printed.
    EXPECT_TRUE(text.starts_with("{\n  \"")) << text.substr(0, 20);
    auto loaded = package.load_project();
    ASSERT_TRUE(loaded) << loaded.error();
    // The loaded project equals the saved one in every field.
    EXPECT_EQ(*loaded, project);
}

// Clips are held to the 2500 ms recording as the file is read: a damaged
// end would otherwise make the timeline (and every export) as long as its
// number. Clips as the editor makes them read exactly as written, a freeze
// frame past the end included.
TEST_F(PackageTest, LoadProjectHoldsClipsToTheRecording) {
    struct Case {
        const char* clip;   // the slice's keys
        double start, end;  // what it reads as
    };
    // With durationMs 2500, an end of 1e300 reads as 2500 and a start of -1e300 as 0. A start past
    // the end, 3000, is kept while its end drops to 2500. The reversed clip from 2000 to 1000
    // keeps both ends. The freeze clip from 2495 with an end of 1e300 is expected to end at 4995,
    // past the recording.
    const Case cases[] = {
        {R"("sourceStartMs": 0, "sourceEndMs": 2500)", 0, 2500},
        {R"("sourceStartMs": 700, "sourceEndMs": 1200, "timeScale": 0.25)", 700, 1200},
        {R"("sourceStartMs": 2000, "sourceEndMs": 1000)", 2000, 1000},  // lasts 0 as it is
        {R"("sourceStartMs": 2495, "sourceEndMs": 2505, "timeScale": 0.001, "freeze": true)", 2495,
         2505},
        {R"("sourceStartMs": 0, "sourceEndMs": 1e300)", 0, 2500},
        {R"("sourceStartMs": -1e300, "sourceEndMs": 1000)", 0, 1000},
        {R"("sourceStartMs": 3000, "sourceEndMs": 1e300)", 3000, 2500},
        {R"("sourceStartMs": 2495, "sourceEndMs": 1e300, "timeScale": 0.001, "freeze": true)", 2495,
         4995},
    };
    const Package package(dir_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        // Doubled braces in the format string print single braces, so the clip's keys land inside
        // the one slice object.
        const std::string text = fmt::format(
            R"({{"media": {{"durationMs": 2500}}, "scene": {{"slices": [{{"id": "a", {}}}]}}}})",
            c.clip);
        write(dir_ / "project.json", text);
        auto loaded = package.load_project();
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->scene.slices.size(), 1u);
        EXPECT_EQ(loaded->scene.slices[0].source_start_ms, c.start);
        EXPECT_EQ(loaded->scene.slices[0].source_end_ms, c.end);
        // A clip inside the recording reads exactly as written.
        const Project as_written = Project::read(text).value();
        const auto& written = as_written.scene.slices[0];
        // Only a clip that loading left unchanged is compared whole with the as-written project.
        if (written.source_start_ms == c.start && written.source_end_ms == c.end) {
            EXPECT_EQ(*loaded, as_written);
        }
    }
    // Without a recorded length there is nothing to hold the ends to: they
    // read as written instead of all becoming empty.
    write(dir_ / "project.json", R"({"scene": {"slices": [
        {"id": "a", "sourceStartMs": 500, "sourceEndMs": 4000},
        {"id": "b", "sourceStartMs": -1e300, "sourceEndMs": 900}]}})");
    // With no durationMs, an end of 4000 stays 4000, yet a start of -1e300 still reads as 0.
    auto unmeasured = package.load_project();
    ASSERT_TRUE(unmeasured) << unmeasured.error();
    ASSERT_EQ(unmeasured->scene.slices.size(), 2u);
    EXPECT_EQ(unmeasured->scene.slices[0].source_start_ms, 500);
    EXPECT_EQ(unmeasured->scene.slices[0].source_end_ms, 4000);
    EXPECT_EQ(unmeasured->scene.slices[1].source_start_ms, 0);
    EXPECT_EQ(unmeasured->scene.slices[1].source_end_ms, 900);
}

TEST_F(PackageTest, AFailedSaveLeavesTheOldProjectByteForByte) {
    const Package package(dir_);
    Project project;
    // A first good save gives the bytes that the failed save must leave alone.
    ASSERT_TRUE(package.save_project(project));
    const std::string before = read(dir_ / "project.json");
    project.name = "Changed";
    // Every flush fails with ENOSPC, so the atomic write cannot commit.
    SyncSeam failing([](int) {
        errno = ENOSPC;
        return -1;
    });
    auto saved = package.save_project(project);
    ASSERT_FALSE(saved);
    // The text is the bare system message with no path, and the kind comes from the errno.
    EXPECT_EQ(saved.error().text, "No space left on device");
    EXPECT_EQ(saved.error().kind, orvelle_engine::Failure::Kind::NoSpace);
    EXPECT_EQ(read(dir_ / "project.json"), before);
    // The failed save left no temporary file next to project.json.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"project.json"});
}

// What a load would refuse is never written: a project over the cap keeps
// the previous file, and the message says how large it would be.
TEST_F(PackageTest, AProjectOverTheCapIsNotSavedAndTheOldOneStays) {
    const Package package(dir_);
    Project project;
    project.name = "Small";
    ASSERT_TRUE(package.save_project(project));
    const std::string before = read(dir_ / "project.json");
    // The image alone holds project_size_cap bytes, so the whole project is over the cap.
    project.config.styles.background.image =
        "data:image/png;base64," + std::string(orvelle_engine::package::project_size_cap, 'A');
    const auto saved = package.save_project(project);
    ASSERT_FALSE(saved);
    // The message gives the size the project would take and the 64 MiB cap.
    EXPECT_TRUE(
        saved.error().text.starts_with("the project would take 65 MiB, more than the 64 MiB "))
        << saved.error();
    // The old bytes are still there.
    EXPECT_EQ(read(dir_ / "project.json"), before);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"project.json"});
}

TEST_F(PackageTest, TheHelperWritesTheModeAskedFor) {
    write(dir_ / "input.json", "an older file with another mode");
    ::chmod((dir_ / "input.json").c_str(), 0666);
    // A zero umask keeps the process mask from lowering the mode; the old mask is put back right
    // after the write.
    const mode_t old_mask = ::umask(0);
    const auto written = write_file_atomically(dir_ / "input.json", "{}", 0600);
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "input.json").c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read(dir_ / "input.json"), "{}");
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"input.json"});
}

// Two programs quitting at once, or two editors on one package, write one
// file at the same time: every write lands whole, and a reader never sees a
// partial or empty file under the name.
TEST_F(PackageTest, WritersOfOneFileEachLandWholeAndReadersSeeOnlyWholeFiles) {
    const fs::path file = dir_ / "settings.json";
    constexpr int writers = 4;
    constexpr int saves = 150;
    // Each text pads with 100 + writer * 997 + save x's, so writer 1's save 5 has 1102. Saves run
    // from -1 to 149 and writers are 997 apart, so no two pairs of writer and save share a length.
    auto text_of = [](int writer, int save) {
        // Lengths differ, so a mix of two writes or a cut one cannot pass.
        return fmt::format("{{\"writer\": {}, \"save\": {}, \"pad\": \"{}\"}}", writer, save,
                           std::string(static_cast<std::size_t>(100 + writer * 997 + save), 'x'));
    };
    // The file exists before any thread starts, so a reader never meets a missing name.
    ASSERT_TRUE(write_file_atomically(file, text_of(0, -1), 0600));
    std::atomic<int> running{writers};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < saves; ++i)
                if (!write_file_atomically(file, text_of(w, i), 0600))
                    ++failed;
            --running;
        });
    int reads = 0;
    std::vector<std::string> bad;
    // The reader keeps reading until every writer is done, and always at least once.
    while (running.load() > 0 || reads == 0) {
        auto text = orvelle_engine::atomic_file::read_regular_file(file, 1 << 20);
        ++reads;
        if (!text) {
            bad.push_back("unreadable: " + text.error().text);
            continue;
        }
        int writer = -1, save = -2;
        // A read passes only if it parses to a writer and a save and equals that pair's text
        // exactly.
        if (std::sscanf(text->c_str(), "{\"writer\": %d, \"save\": %d", &writer, &save) != 2 ||
            *text != text_of(writer, save))
            bad.push_back(text->substr(0, 40) + " (" + std::to_string(text->size()) + " bytes)");
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    // The streamed message is only built when the check fails, so bad.front() is never reached
    // with an empty list.
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << reads << " reads, first: " << bad.front();
    // Only the final name is left, so every writer's temporary file was renamed or removed.
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"settings.json"});
}

// A flush that is left out would let a crash leave an empty file under the
// new name: a failing flush must fail the commit, on both commit paths, and
// leave the old file and no temporary file behind.
TEST_F(PackageTest, AFailedFlushFailsTheCommitAndKeepsTheOldFile) {
    write(dir_ / "project.json", "old");
    {
        // Every flush in this scope fails with EIO.
        SyncSeam failing([](int) {
            errno = EIO;
            return -1;
        });
        const auto written = write_file_atomically(dir_ / "project.json", "new", 0644);
        ASSERT_FALSE(written);
        // write_file_atomically returns the bare system text.
        EXPECT_EQ(written.error().text, "Input/output error");

        // The pending file is made and written normally; only its commit meets the failing flush.
        auto pending = orvelle_engine::output::PendingFile::create(dir_ / "out.mp4");
        ASSERT_TRUE(pending) << pending.error();
        const int fd = pending->take_fd();
        ASSERT_EQ(::write(fd, "data", 4), 4);
        ::close(fd);
        const auto committed = pending->commit();
        ASSERT_FALSE(committed);
        // A commit error names the chosen path after "cannot write", unlike the atomic write's
        // bare text.
        EXPECT_EQ(committed.error().text,
                  "cannot write " + (dir_ / "out.mp4").string() + ": Input/output error");
    }
    EXPECT_EQ(read(dir_ / "project.json"), "old");
    // Neither out.mp4 nor any temporary file is left, and project.json still holds "old".
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"project.json"});
}

// The file is flushed before its rename and the folder after it.
TEST_F(PackageTest, TheAtomicWriteFlushesTheFileThenItsFolder) {
    // Static so that the lambda, which captures nothing, can record into it; it is cleared first
    // in case the test runs again.
    static std::vector<bool> flushed_folder;
    flushed_folder.clear();
    {
        SyncSeam recording([](int fd) {
            struct stat st {};
            ::fstat(fd, &st);
            // Records whether each flushed descriptor is a folder, then does the real fsync so the
            // write still succeeds.
            flushed_folder.push_back(S_ISDIR(st.st_mode));
            return ::fsync(fd);
        });
        ASSERT_TRUE(write_file_atomically(dir_ / "input.json", "{}", 0600));
    }
    // Two flushes of regular files come first, and the folder's flush comes last.
    EXPECT_EQ(flushed_folder, (std::vector<bool>{false, false, true}));
}

TEST_F(PackageTest, AReservedFileIsWrittenThroughItsRoom) {
    using orvelle_engine::atomic_file::ReservedFile;
    // Reserves up to 1 MiB of space for input.json ahead of the write.
    auto room = ReservedFile::reserve(dir_ / "input.json", 1 << 20, 0600);
    ASSERT_TRUE(room) << room.error();
    EXPECT_TRUE(names_in(dir_).empty());  // room, not a file a reader could see
    // Passing the room makes the write use the reserved space; afterwards the room is no longer
    // held.
    ASSERT_TRUE(write_file_atomically(dir_ / "input.json", "{\"moves\":[]}", 0600, &*room));
    EXPECT_FALSE(room->held());
    EXPECT_EQ(read(dir_ / "input.json"), "{\"moves\":[]}");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "input.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // st_blocks counts 512-byte blocks, so the product is the space the file takes on disk.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // the unused room went back to the disk
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"input.json"});

    // Room never used is given back when it is dropped.
    { auto unused = ReservedFile::reserve(dir_ / "project.json", 4096, 0644); }
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"input.json"});
}

TEST_F(PackageTest, LoadInputFallsBackToAnEmptyLog) {
    const Package package(dir_);
    Project project;
    auto check_empty = [&](const char* what) {
        // load_input returns a log rather than an error; the empty one has bounds of 0, 0, 1, 1
        // and no moves, clicks or keys.
        const auto log = package.load_input(project);
        EXPECT_EQ(log.bounds.x, 0.0) << what;
        EXPECT_EQ(log.bounds.y, 0.0) << what;
        EXPECT_EQ(log.bounds.width, 1.0) << what;
        EXPECT_EQ(log.bounds.height, 1.0) << what;
        EXPECT_TRUE(log.moves.empty() && log.clicks.empty() && log.keys.empty()) << what;
    };
    check_empty("missing");
    write(dir_ / "input.json", "[");
    check_empty("invalid");
    write(dir_.parent_path() / "outside.json",
          R"({"bounds":{"x":0,"y":0,"width":100,"height":50}})");
    // A name that climbs out of the package is not read, even though the file there is valid.
    project.media.input = "../outside.json";
    check_empty("name outside the package");
    fs::remove(dir_.parent_path() / "outside.json");

    orvelle_core::input::InputLog log;
    log.bounds = {0, 0, 640, 480};
    write(dir_ / "log.json", log.serialize());
    // project.media.input names the log inside the package; with a valid file, its bounds are
    // read.
    project.media.input = "log.json";
    EXPECT_EQ(package.load_input(project).bounds.width, 640.0);
}

TEST_F(PackageTest, FilesReadWholeAreRefusedFromTheirSizeOverTheCap) {
    const Package package(dir_);
    // Sparse: they claim gigabytes and cost nothing on disk, so only a read
    // that went ahead would take the time and memory.
    {
        std::ofstream(dir_ / "project.json");
        std::ofstream(dir_ / "input.json");
    }
    // 3 << 30 bytes is 3 GiB and 2 << 30 is 2 GiB, both over their caps, so only the size can
    // cause the refusals.
    fs::resize_file(dir_ / "project.json", std::uint64_t{3} << 30);
    fs::resize_file(dir_ / "input.json", std::uint64_t{2} << 30);

    const auto project = package.load_project();
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().text,
              "cannot read project: \"project.json\" is larger than 64 MiB, the most read for it");

    std::vector<std::string> logged;
    // Collects log lines until the sink is given an empty function after the load.
    orvelle_support::set_log_sink(
        [&](orvelle_support::LogLevel, std::string_view line) { logged.emplace_back(line); });
    const auto log = package.load_input(Project());
    orvelle_support::set_log_sink({});
    EXPECT_EQ(log.bounds.width, 1.0);
    EXPECT_TRUE(log.moves.empty());
    // A refused input log gives the empty log and exactly one log line, which names a 256 MiB cap.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0],
              "input log not loaded: \"input.json\" is larger than 256 MiB, the most read for it");

    // Exactly at the cap is still read.
    const std::string small = "0123456789";
    write(dir_ / "ten", small);
    // A 10-byte file reads with a cap of 10 but is refused with a cap of 9.
    EXPECT_EQ(orvelle_engine::atomic_file::read_regular_file(dir_ / "ten", 10).value_or(""), small);
    EXPECT_EQ(orvelle_engine::atomic_file::read_regular_file(dir_ / "ten", 9).error().text,
              "\"ten\" is larger than 9 bytes, the most read for it");
}

TEST_F(PackageTest, LinksThatLeadOutOfThePackageReadAsMissing) {
    const fs::path folder = dir_ / "Recording.orvelle";
    fs::create_directories(folder / "sub");
    const Package package(folder);
    orvelle_core::input::InputLog log;
    log.bounds = {0, 0, 640, 480};
    write(dir_ / "outside.json", log.serialize());
    write(folder / "sub" / "inside.json", log.serialize());
    write(dir_ / "project-outside.json", "{\"name\":\"outside\"}");

    struct Case {
        const char* name;
        fs::path target;  // what the link in the package points at
        bool read;        // whether the file is read through the link
    } cases[] = {
        {"relative out", "../outside.json", false},
        {"absolute out", dir_ / "outside.json", false},
        {"through a folder link out", "up/outside.json", false},
        {"inside", "sub/inside.json", true},
        {"absolute inside", folder / "sub" / "inside.json", true},
    };
    // "up" is a folder link to the package's parent, so "up/outside.json" looks inside by name yet
    // leads out.
    fs::create_directory_symlink("..", folder / "up");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / "input.json");
        // Each case replaces input.json with a link to its target; a refused link gives the empty
        // log's width of 1 instead of 640.
        fs::create_symlink(c.target, folder / "input.json");
        EXPECT_EQ(package.load_input(Project()).bounds.width, c.read ? 640.0 : 1.0);
        // file_inside gives a value only when the name resolves to a file within the folder.
        const auto file = orvelle_engine::package::file_inside(folder, "input.json");
        EXPECT_EQ(file.has_value(), c.read);
    }
    // "up/outside.json" is a plain relative name, yet it leads out.
    EXPECT_FALSE(orvelle_engine::package::file_inside(folder, "up/outside.json"));
    EXPECT_FALSE(orvelle_engine::package::file_inside(folder, "missing.json"));
    // "sub/.." resolves to the package folder itself, not a file, and is refused.
    EXPECT_FALSE(orvelle_engine::package::file_inside(folder, "sub/.."));

    fs::create_symlink(dir_ / "project-outside.json", folder / "project.json");
    const auto project = package.load_project();
    ASSERT_FALSE(project);
    EXPECT_EQ(project.error().text,
              "cannot read project: \"project.json\" is a link that leads out of the package");
}

TEST_F(PackageTest, ListPackagesKeepsProjectsNewestFirst) {
    // Makes a folder, optionally with a project, then sets the folder's times. That comes last
    // because writing project.json changes the folder's modification time.
    auto make = [&](const std::string& name, bool with_project, std::time_t mtime) {
        fs::create_directory(dir_ / name);
        if (with_project)
            write(dir_ / name / "project.json", "{}");
        const utimbuf times{mtime, mtime};
        ::utime((dir_ / name).c_str(), &times);
    };
    make("Old.orvelle", true, 1000);
    make("New.orvelle", true, 3000);
    make("Same A.orvelle", true, 2000);
    make("Same B.orvelle", true, 2000);
    // Left out of the listing: the uppercase suffix, the bare ".orvelle" name, a folder with no
    // project.json, and a plain file.
    make("Recording.ORVELLE", true, 4000);
    make(".orvelle", true, 4000);
    make("Recording X.orvelle", false, 4000);
    write(dir_ / "Notes.txt", "");

    const auto listed = list_packages(dir_);
    // Four remain, in this order: New at 3000, the two Same folders at 2000, and Old at 1000.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0].package.path(), dir_ / "New.orvelle");
    // modified_s holds the folder's time in seconds, as set by utime.
    EXPECT_EQ(listed[0].modified_s, 3000u);
    EXPECT_EQ(listed[3].package.path(), dir_ / "Old.orvelle");
    // Equal times keep the order of the folder listing.
    std::vector<fs::path> order;
    // Gets the order in which the folder listing gives the two Same folders, which the tie must
    // keep.
    for (const auto& e : fs::directory_iterator(dir_)) {
        const auto name = e.path().filename().string();
        if (name.starts_with("Same"))
            order.push_back(dir_ / name);
    }
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(listed[1].package.path(), order[0]);
    EXPECT_EQ(listed[2].package.path(), order[1]);

    // A folder that does not exist lists nothing rather than failing.
    EXPECT_TRUE(list_packages(dir_ / "absent").empty());
}

}  // namespace
