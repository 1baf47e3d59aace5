#pragma once
// Tests that need the X server or the PulseAudio server check for it first.
// A test labelled "xvfb" runs against an X server of its own (CTest starts it
// through scripts/with-xvfb); scripts/test starts a PulseAudio server private
// to the run for tests labelled "pulse" and exports its address to those
// tests only. A test run without them fails with a message saying so, never
// passes silently.
//
//   TEST(Capture, Tone) {
//       ORVELLE_NEEDS_SERVICE(pulse);
//       ...
//   }

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace orvelle_testing {

struct Service {
    const char* variable;  // where its address is found
    const char* label;     // the test label that asks for it
    const char* what;
};

inline constexpr Service xvfb{"DISPLAY", "xvfb", "X server"};
inline constexpr Service pulse{"PULSE_SERVER", "pulse", "PulseAudio server"};

// The service's address, or empty when none is there.
inline std::string address(const Service& s) {
    const char* v = std::getenv(s.variable);
    return v ? v : "";
}

inline std::string missing_message(const Service& s) {
    return std::string("no private ") + s.what + " (" + s.variable +
           " is unset): run this test through ctest or scripts/test, with the label \"" + s.label +
           "\" in its CMake declaration";
}

}  // namespace orvelle_testing

// Fails the current test (and returns from it) when the service is missing.
#define ORVELLE_NEEDS_SERVICE(name)                                                      \
    do {                                                                                 \
        if (::orvelle_testing::address(::orvelle_testing::name).empty())                 \
            GTEST_FAIL() << ::orvelle_testing::missing_message(::orvelle_testing::name); \
    } while (false)
