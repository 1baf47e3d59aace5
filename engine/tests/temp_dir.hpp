#pragma once
// A fresh folder per test under TMPDIR, removed afterwards (kept and named
// when the test failed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "orvelle_testing/temp_dir.hpp"

namespace orvelle_engine_test {

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("orvelle-engine-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { orvelle_testing::remove_unless_failed(dir_); }

    std::filesystem::path dir_;
};

}  // namespace orvelle_engine_test
