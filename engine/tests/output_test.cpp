/*
 * Tests PendingFile, which writes an export under a temporary name and puts it at the chosen path
 * only on commit, along with the checks and error mapping around it. Each test runs in a fresh
 * folder from the TempDir fixture. It writes through the descriptor taken from a pending file,
 * then checks the folder's names, the file contents and the texts of returned errors.
 */
#include "orvelle_engine/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "media_files.hpp"

namespace {

using orvelle_engine::output::PendingFile;
using PendingFiles = orvelle_encode_test::TempDir;

std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Takes ownership of fd: writes all of text in one call, then closes it. The ASSERT only ends this
// helper, not the calling test.
void put(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// The names in the test's folder, sorted.
std::vector<std::string> names(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    // Sorting makes the comparison with an expected list independent of the directory's order.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(PendingFiles, ReplacesTheChosenFileOnlyWhenCommittedAndLeavesNothingElse) {
    const auto chosen = dir_ / "out.mp4";
    std::ofstream(chosen) << "old";
    {
        // Dropped without commit: the old file stays, nothing else is left.
        auto pending = PendingFile::create(chosen).value();
        // The pending file is dropped at the closing brace without a commit.
        put(pending.take_fd(), "half");
    }
    EXPECT_EQ(content(chosen), "old");
    // Only the chosen name is left, so dropping the pending file also removed its temporary file.
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"out.mp4"}));

    auto pending = PendingFile::create(chosen).value();
    put(pending.take_fd(), "new");
    ASSERT_TRUE(pending.commit().has_value());
    EXPECT_EQ(content(chosen), "new");
    EXPECT_EQ(names(dir_), (std::vector<std::string>{"out.mp4"}));
    // A pending file commits once; a second commit returns an error.
    EXPECT_FALSE(pending.commit().has_value());
}

// What a killed export left (a ".part" file, or a link planted in its name)
// neither blocks the next export nor is written through.
TEST_F(PendingFiles, StalePartFilesAndLinksNeverBlockOrAreFollowed) {
    const auto chosen = dir_ / "out.mp4";
    const auto target = dir_ / "elsewhere";
    std::ofstream(target) << "keep";
    std::ofstream(dir_ / "out.mp4.part") << "stale";
    // The link points at target, whose content is checked below to still be "keep".
    std::filesystem::create_symlink(target, dir_ / "out.mp4.0000000000000000.part");
    auto pending = PendingFile::create(chosen);
    ASSERT_TRUE(pending.has_value()) << pending.error();
    put(pending->take_fd(), "new");
    ASSERT_TRUE(pending->commit().has_value());
    EXPECT_EQ(content(chosen), "new");
    EXPECT_EQ(content(target), "keep");
    // The stale ".part" file keeps its content, so the new export neither wrote into it nor
    // removed it.
    EXPECT_EQ(content(dir_ / "out.mp4.part"), "stale");
}

TEST_F(PendingFiles, AFolderOrAMissingFolderIsRefused) {
    // check_chosen refuses an existing folder but accepts a file name that does not exist yet.
    EXPECT_EQ(orvelle_engine::output::check_chosen(dir_).error().text,
              "cannot export to " + dir_.string() + ": it is a folder");
    EXPECT_TRUE(orvelle_engine::output::check_chosen(dir_ / "out.mp4").has_value());
    // create passes on the system's error text, here the one for opening a folder as a file.
    EXPECT_EQ(PendingFile::create(dir_).error().text,
              "cannot create " + dir_.string() + ": Is a directory");

    // create makes no missing parent folders; it fails with the system error instead.
    const auto missing = PendingFile::create(dir_ / "no" / "such.mp4");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text, "cannot create " + (dir_ / "no" / "such.mp4").string() +
                                        ": No such file or directory");
}

// A pipeline's write error keeps its kind, so a caller tells a full disk from
// a missing folder or an encoder's own failure without reading the text.
TEST(WriteFailures, KeepTheKindOfTheEncodersError) {
    using orvelle_encode::error::Error;
    using Kind = orvelle_engine::Failure::Kind;
    // Both ways of building an ENOSPC error must give NoSpace and this same text.
    const std::string full = "cannot write /out/clip.mp4: No space left on device";
    const struct {
        Error error;
        Kind kind;
        std::string text;
    } cases[] = {
        {Error::io_errno(ENOSPC), Kind::NoSpace, full},
        {Error::io(std::error_code(ENOSPC, std::system_category())), Kind::NoSpace, full},
        {Error::io_errno(ENOENT), Kind::Missing,
         "cannot write /out/clip.mp4: No such file or directory"},
        {Error::io_errno(EIO), Kind::Failed, "cannot write /out/clip.mp4: Input/output error"},
        {Error::codec("encoder gave up"), Kind::Failed, "codec error: encoder gave up"},
    };
    // Each case pairs an encoder error with the kind and text write_failure must give; the codec
    // case has no path in its text.
    for (const auto& c : cases) {
        const auto failure = orvelle_engine::output::write_failure("/out/clip.mp4", c.error);
        EXPECT_EQ(failure.kind, c.kind) << c.text;
        EXPECT_EQ(failure.text, c.text);
    }
}

}  // namespace
