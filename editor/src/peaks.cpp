// Music waveforms: the reduction, the editor's peaks thread, and the
// editor's side (asking, and taking results in the tick).

#include "orvelle_editor/peaks.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_core/project/package.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/workers.hpp"

namespace orvelle_editor::peaks {

std::size_t bucket_frames(std::size_t samples) noexcept {
    return std::max<std::size_t>(samples / 6000, 1);
}

std::vector<float> reduce(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / 2;
    const std::size_t bucket = bucket_frames(interleaved.size());
    std::vector<float> values((frames + bucket - 1) / bucket);
    // A sample that is not a number or infinite is no sound anyone hears:
    // silence, so it neither fills its bucket nor flattens the others.
    const auto level = [](float v) { return std::isfinite(v) ? std::abs(v) : 0.0f; };
    float loudest = 0.0f;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const std::size_t end = std::min((k + 1) * bucket, frames);
        float m = 0.0f;
        for (std::size_t f = k * bucket; f < end; ++f)
            m = std::max({m, level(interleaved[2 * f]), level(interleaved[2 * f + 1])});
        values[k] = m;
        loudest = std::max(loudest, m);
    }
    if (loudest > 0.0f)
        for (float& v : values)
            v /= loudest;
    return values;
}

Decode engine_decode() {
    return [](const std::filesystem::path& path) {
        return orvelle_engine::text_result(orvelle_engine::export_::decode_music_or_reason(path));
    };
}

PeaksThread::PeaksThread(orvelle_support::channel::Sender<Message> results,
                         orvelle_ui::RepaintHandle repaint, Decode decode)
    : closed_(std::make_shared<std::atomic<bool>>(false)) {
    auto [tx, rx] = orvelle_support::channel::unbounded<Request>();
    requests_ = std::move(tx);
    // The queue closes with the editor; a program that quits with the editor
    // still open stops the thread through its token, seen between waits.
    orvelle_support::app_workers().start(
        "orvelle-peaks",
        [rx = std::move(rx), results = std::move(results), repaint = std::move(repaint),
         decode = std::move(decode), closed = closed_](std::stop_token stop) {
            using namespace std::chrono_literals;
            while (!stop.stop_requested()) {
                auto request = rx.recv_for(250ms);
                if (!request) {
                    if (request.error() == orvelle_support::channel::RecvError::Closed)
                        return;
                    continue;
                }
                if (closed->load(std::memory_order_acquire))
                    return;
                const auto decoded = decode(request->path);
                const Pcm pcm = decoded ? *decoded : nullptr;
                if (!pcm)
                    continue;  // nothing is sent: the name stays pending
                auto values = std::make_shared<const std::vector<float>>(reduce(*pcm));
                if (closed->load(std::memory_order_acquire) ||
                    !results.send({std::move(request->name), std::move(values)}))
                    return;
                repaint.request();
            }
        });
}

PeaksThread::~PeaksThread() {
    closed_->store(true, std::memory_order_release);
}

void PeaksThread::request(std::string name, std::filesystem::path path) {
    (void)requests_.send({std::move(name), std::move(path)});
}

}  // namespace orvelle_editor::peaks

namespace orvelle_editor {

Peaks EditorState::peaks_for(const std::string& name) {
    if (const auto found = music_peaks.find(name); found != music_peaks.end())
        return found->second;
    if (!peaks_pending.insert(name).second)
        return nullptr;  // being computed, or it failed
    const auto path = orvelle_core::project::package_file(package_path, name);
    if (!path)
        return nullptr;  // a rejected name counts as a file that cannot be decoded
    if (!peaks_thread)
        peaks_thread = std::make_unique<peaks::PeaksThread>(peaks_sender, repaint, decode_music);
    peaks_thread->request(name, *path);
    return nullptr;
}

bool EditorState::take_peaks() {
    bool any = false;
    while (auto message = peaks_receiver.try_recv()) {
        music_peaks.insert_or_assign(std::move(message->first), std::move(message->second));
        any = true;
    }
    return any;
}

}  // namespace orvelle_editor
