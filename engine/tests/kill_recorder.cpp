// A recording for a test to kill: a painted 640 x 360 screen 30 times a
// second, with system sound and the microphone of the test run's PulseAudio
// and a painted camera beside it.
//
//   kill_recorder PACKAGE [STOP_AFTER_MS]
//
// Prints "started" once the recording runs. With STOP_AFTER_MS it stops the
// recording that long after its start (printing "stopping" first and
// "stopped" after); either way it then waits to be killed.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_engine/recording.hpp"
#include "recording_fakes.hpp"

namespace {

using namespace std::chrono_literals;

void say(const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: kill_recorder PACKAGE [STOP_AFTER_MS]\n");
        return 2;
    }
    auto hub = std::make_shared<orvelle_capture::camera::CameraHub>();
    std::thread camera([hub] {
        for (std::uint8_t k = 0;; ++k) {
            orvelle_capture::camera::CamFrame frame;
            frame.width = 320;
            frame.height = 240;
            frame.rgb.assign(std::size_t{320} * 240 * 3, static_cast<std::uint8_t>(40 + k % 120));
            frame.at = std::chrono::steady_clock::now();
            hub->publish(std::move(frame));
            std::this_thread::sleep_for(33ms);
        }
    });
    camera.detach();  // the process ends by a signal

    orvelle_engine::recorder::RecordOptions options;
    options.package = argv[1];
    options.target = orvelle_capture::CaptureTarget::display();
    options.system_audio = true;
    options.microphone = true;
    options.camera = orvelle_engine::recorder::CameraChoice{std::nullopt, hub};
    recording_fakes::ScreenScript screen;
    screen.width = 640;
    screen.height = 360;
    auto recording = orvelle_engine::recorder::Recording::start_with(
        options, std::make_unique<recording_fakes::FakeScreen>(screen));
    if (!recording) {
        std::fprintf(stderr, "start: %s\n", recording.error().text.c_str());
        return 1;
    }
    say("started");
    if (argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[2])));
        say("stopping");
        auto finished = std::move(*recording).stop();
        say(finished ? "stopped" : "stop failed");
    }
    for (;;)
        ::pause();
}
