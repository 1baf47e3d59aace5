// The main of every test program. It runs the tests as GoogleTest's own main
// does, and ends with the code CTest counts as "skipped" (77, the
// SKIP_RETURN_CODE of our tests) when every test that ran was skipped: a test
// that cannot run where it is run (no camera, no way to mount a small disk)
// then shows as not run in CTest's summary instead of as passed.

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count()) {
        std::fprintf(stderr, "every test of this run was skipped (reasons above)\n");
        return 77;
    }
    return failed;
}
