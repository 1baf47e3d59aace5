#pragma once
// The development hooks of the program: variables read once at start-up that
// record, take a screenshot or open a project without a person at the
// keyboard. Only development builds (the CMake option ORVELLE_DEV_HOOKS, on
// in the test and Debug builds) read them; a release build ignores them
// without a word.
//
//   ORVELLE_AUTORECORD   seconds (decimal): record at once, stop, report, quit
//   ORVELLE_SHOT         a PNG path: picture of the bar after some frames, quit
//   ORVELLE_SHOT_FRAMES  frames before the picture (unsigned, optional "+"; else 40)
//   ORVELLE_OPEN         a package folder opened at start-up
//   ORVELLE_SEEK         playhead ms for that editor (only with ORVELLE_OPEN)
//   ORVELLE_SELECT       a selection for that editor (only with ORVELLE_OPEN)
//   ORVELLE_COMPRESS     any text: that editor hands its screen recording to the
//                        compressor window (only with ORVELLE_OPEN)
//   ORVELLE_FRESH        any text: that folder opens as a recording finished in
//                        this run, with its automatic edits (only with ORVELLE_OPEN)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvelle::shell {

// Whether this build reads the development variables.
bool development_build();

struct DevHooks {
    std::optional<double> autorecord;  // seconds
    std::optional<std::filesystem::path> shot;
    std::uint32_t shot_frames = 40;
    std::optional<std::filesystem::path> open;
    std::optional<double> seek;         // only with `open`
    std::optional<std::string> select;  // only with `open`: "" when unset or not UTF-8
    bool compress = false;              // only with `open`
    bool fresh = false;                 // only with `open`
};

// Looks a variable up (none when unset); the process's is `std::getenv`.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;
GetEnv process_env();

// The hooks of a run; with `development` false every field keeps its default.
DevHooks read_dev_hooks(const GetEnv& env, bool development);

// A whole decimal floating-point text ("1.5", "-2", "1e3"), else none.
std::optional<double> parse_decimal(std::string_view text);
// A whole decimal unsigned 32-bit text with an optional leading "+", else none.
std::optional<std::uint32_t> parse_frame_count(std::string_view text);

}  // namespace orvelle::shell
