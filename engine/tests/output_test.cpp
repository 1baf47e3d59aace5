#include "orvelle_engine/output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "media_files.hpp"

namespace {

using orvelle_engine::output::PendingFile;
using PendingFiles = orvelle_encode_test::TempDir;

std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST_F(PendingFiles, ReplacesTheChosenFileOnlyWhenCommitted) {
    const auto chosen = dir_ / "out.mp4";
    std::ofstream(chosen) << "old";
    {
        // Dropped without commit: the old file stays, the part file goes.
        auto pending = PendingFile::create(chosen).value();
        EXPECT_EQ(pending.part(), dir_ / "out.mp4.part");
        put(pending.take_fd(), "half");
        EXPECT_EQ(content(pending.part()), "half");
    }
    EXPECT_EQ(content(chosen), "old");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.mp4.part"));

    auto pending = PendingFile::create(chosen).value();
    put(pending.take_fd(), "new");
    ASSERT_TRUE(pending.commit().has_value());
    EXPECT_EQ(content(chosen), "new");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.mp4.part"));
    EXPECT_FALSE(pending.commit().has_value());
}

TEST_F(PendingFiles, NeverWritesThroughAnExistingPartFileOrLink) {
    const auto chosen = dir_ / "out.mp4";
    const auto target = dir_ / "elsewhere";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, dir_ / "out.mp4.part");
    const auto refused = PendingFile::create(chosen);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cannot create " + chosen.string() + ": File exists");
    EXPECT_EQ(content(target), "keep");

    const auto missing = PendingFile::create(dir_ / "no" / "such.mp4");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "cannot create " + (dir_ / "no" / "such.mp4").string() +
                                   ": No such file or directory");
}

}  // namespace
