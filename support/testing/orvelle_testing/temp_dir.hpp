#pragma once
// Temporary folders of a test, under TMPDIR (CTest gives each test a folder
// of its own there and names whatever is left after the run). A folder is
// removed with its object, or kept and named when the test failed, for a look
// at what it held.
//
//   TEST(Package, Saves) {
//       orvelle_testing::TempDir dir("package");   // $TMPDIR/orvelle-package-XXXXXX
//       save(dir.path() / "project.json");
//   }

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvelle_testing {

// A new folder "orvelle-NAME-XXXXXX" under TMPDIR (else /tmp); empty when it
// cannot be made.
inline std::filesystem::path make_temp_dir(std::string_view name) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string pattern = (base / ("orvelle-" + std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// Removes `dir` unless the running test has failed (in a suite's set-up or
// tear-down: a test of the suite), in which case it stays and its path is
// printed.
inline void remove_unless_failed(const std::filesystem::path& dir) {
    if (dir.empty())
        return;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const bool failed = unit.current_test_info()    ? ::testing::Test::HasFailure()
                        : unit.current_test_suite() ? unit.current_test_suite()->Failed()
                                                    : unit.failed_test_count() > 0;
    if (failed) {
        std::fprintf(stderr, "kept for a look, as the test failed: %s\n", dir.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

class TempDir {
  public:
    explicit TempDir(std::string_view name) : path_(make_temp_dir(name)) {
        EXPECT_FALSE(path_.empty()) << "cannot make a temporary folder for " << name;
    }
    ~TempDir() { remove_unless_failed(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace orvelle_testing
