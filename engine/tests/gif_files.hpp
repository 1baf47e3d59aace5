#pragma once
// Helpers of the GIF tests: what other programs read in a GIF file, and a
// child process that writes under a file-size limit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "run_program.hpp"

namespace gif_files {

// What gifsicle and ffprobe make of a file: frames, loop, tables and delays.
struct OtherReaders {
    int gifsicle_images = -1;
    bool loops_forever = false;
    bool global_table = true;
    int local_tables_256 = 0;
    int disposal_asis_delays_7 = 0;
    bool offset_transparent_or_interlaced = true;  // any image placed elsewhere than 0,0 or so
    int ffprobe_frames = -1;
};

inline OtherReaders read_with_other_programs(const std::filesystem::path& file) {
    OtherReaders r;
    const auto info = orvelle_encode_test::run_program({"gifsicle", "--info", file.string()});
    EXPECT_EQ(info.status, 0) << "gifsicle: " << info.err;
    const std::string& t = info.out;
    if (const auto at = t.find(" images"); at != std::string::npos) {
        const auto start = t.rfind(' ', at - 1);
        r.gifsicle_images = std::atoi(t.c_str() + start + 1);
    }
    r.loops_forever = t.find("loop forever") != std::string::npos;
    r.global_table = t.find("global color table") != std::string::npos;
    for (std::size_t at = 0; (at = t.find("local color table [256]", at)) != std::string::npos;
         ++at) {
        ++r.local_tables_256;
    }
    for (std::size_t at = 0; (at = t.find("disposal asis delay 0.07s", at)) != std::string::npos;
         ++at) {
        ++r.disposal_asis_delays_7;
    }
    r.offset_transparent_or_interlaced = t.find(" at ") != std::string::npos ||
                                         t.find("transparent") != std::string::npos ||
                                         t.find("interlaced") != std::string::npos;
    const auto probe = orvelle_encode_test::run_program(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
    EXPECT_EQ(probe.status, 0) << "ffprobe: " << probe.err;
    r.ffprobe_frames = std::atoi(probe.out.c_str());
    return r;
}

// Runs `body` in a child process whose files may grow to `limit_bytes`
// (writes past it fail with EFBIG rather than a signal) and returns what
// the body returned, or a text saying how the child ended.
inline std::string in_child_with_file_limit(rlim_t limit_bytes,
                                            const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{limit_bytes, limit_bytes};
        std::string text =
            ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? body() : std::string("no limit");
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) {
                break;
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text = orvelle_encode_test::drain(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "child ended abnormally";
    }
    return text;
}

// gifsicle and ffprobe both see `frames` frames, each a full picture at 0,0
// with its own table of 256 colours, left in place for 0.07 s, not
// transparent or interlaced; no global table, and a loop for ever.
inline void expect_frames_of_70_ms_looping_forever(const std::filesystem::path& file, int frames) {
    const auto seen = read_with_other_programs(file);
    EXPECT_EQ(seen.gifsicle_images, frames);
    EXPECT_TRUE(seen.loops_forever);
    EXPECT_FALSE(seen.global_table);
    EXPECT_EQ(seen.local_tables_256, frames);
    EXPECT_EQ(seen.disposal_asis_delays_7, frames);
    EXPECT_FALSE(seen.offset_transparent_or_interlaced);
    EXPECT_EQ(seen.ffprobe_frames, frames);
}

}  // namespace gif_files
