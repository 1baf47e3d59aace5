// Records until the disk under the package is full, then stops: the program
// the full-disk test runs inside a small file system of its own.
//
//   full_disk_recorder PACKAGE RESULT
//
// The screen is a 1080p picture of fresh noise 30 times a second, at the
// highest recording bit rate, with system sound and the microphone of the
// test run's PulseAudio and a noisy camera beside it. RESULT receives, one
// per line: "disk_full=" 1 when the live values showed the full disk before
// the stop, "stop=" "ok" or the text stop returned, "stop_no_space=" 1 when
// stop's failure was of the full-disk kind.

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "orvelle_capture/camera_hub.hpp"
#include "orvelle_engine/recording.hpp"
#include "recording_fakes.hpp"

namespace {

using namespace std::chrono_literals;
using recording_fakes::Noise;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: full_disk_recorder PACKAGE RESULT\n";
        return 2;
    }
    auto hub = std::make_shared<orvelle_capture::camera::CameraHub>();
    std::atomic<bool> camera_on{true};
    std::thread camera([&] {
        Noise noise;
        while (camera_on) {
            orvelle_capture::camera::CamFrame frame;
            frame.width = 640;
            frame.height = 480;
            frame.rgb.resize(std::size_t{640} * 480 * 3);
            noise.fill(frame.rgb);
            frame.at = std::chrono::steady_clock::now();
            hub->publish(std::move(frame));
            std::this_thread::sleep_for(33ms);
        }
    });

    orvelle_engine::recorder::RecordOptions options;
    options.package = argv[1];
    options.target = orvelle_capture::CaptureTarget::display();
    options.kbps = 100000;
    options.system_audio = true;
    options.microphone = true;
    options.camera = orvelle_engine::recorder::CameraChoice{std::nullopt, hub};
    recording_fakes::ScreenScript screen;
    screen.width = 1920;
    screen.height = 1080;
    screen.noise = true;
    auto recording = orvelle_engine::recorder::Recording::start_with(
        options, std::make_unique<recording_fakes::FakeScreen>(screen));
    std::ofstream result(argv[2]);
    if (!recording) {
        result << "start=" << recording.error() << "\n";
        camera_on = false;
        camera.join();
        return 1;
    }
    const auto stats = recording->stats();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!stats->disk_full && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    result << "disk_full=" << (stats->disk_full ? 1 : 0) << "\n";
    auto finished = std::move(*recording).stop();
    result << "stop=" << (finished ? std::string("ok") : finished.error().text) << "\n";
    const bool no_space =
        !finished && finished.error().kind == orvelle_engine::Failure::Kind::NoSpace;
    result << "stop_no_space=" << (no_space ? 1 : 0) << "\n";
    camera_on = false;
    camera.join();
    return 0;
}
