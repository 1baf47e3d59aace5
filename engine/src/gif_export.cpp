// The GIF export: the exports' decoder thread and frame renderer at 15 fps
// without motion blur, a palette per frame, and the GIF stream through a
// pending file.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "orvelle_engine/gif.hpp"
#include "orvelle_engine/output.hpp"
#include "orvelle_engine/package.hpp"

namespace orvelle_engine::gif {

using export_::FrameCompositor;
using export_::MakeCompositor;
using export_::Result;
using orvelle_core::project::Project;
using orvelle_core::track::RenderTrack;

Result<GifResult> export_gif(const std::filesystem::path& folder, const Project& project,
                             std::uint32_t height, const std::filesystem::path& output,
                             const Progress& progress) {
    return export_gif(folder, project, height, output, progress, export_::headless_compositor);
}

Result<GifResult> export_gif(const std::filesystem::path& folder, const Project& project,
                             std::uint32_t height, const std::filesystem::path& output,
                             const Progress& progress, const MakeCompositor& make_compositor) {
    if (auto checked = output::check_chosen(output); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const Project effective = project.effective();
    // A timeline without clips still has a one-frame track (the first
    // moment of the recording): that is not worth a file.
    if (effective.scene.slices.empty()) {
        return std::unexpected(std::string("nothing to export: the timeline is empty"));
    }
    const package::Package package(folder);
    const auto log = package.load_input(effective);
    const RenderTrack track = orvelle_core::track::compute_track(effective, log, frame_rate);
    if (track.frame_count == 0) {
        return std::unexpected(std::string("nothing to export: the timeline is empty"));
    }
    // A GIF's screen and frames have 16-bit sizes.
    const auto size = export_::export_size(effective, std::clamp(height, min_height, max_height));
    if (size.width == 0 || size.height == 0 ||
        size.width > std::numeric_limits<std::uint16_t>::max() ||
        size.height > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(std::string("cannot export a GIF of this size"));
    }

    // Joined on every way out, its queue closed first.
    auto decoder = export_::spawn_decoder(folder, effective, track);
    if (!decoder) {
        return std::unexpected(std::move(decoder.error()));
    }
    auto compositor = make_compositor();
    if (!compositor) {
        return std::unexpected(std::move(compositor.error()));
    }
    // Removed unless committed: the chosen path only ever receives a
    // complete file.
    auto pending = output::PendingFile::create(output);
    if (!pending) {
        return std::unexpected(std::move(pending.error()));
    }
    auto writer = GifWriter::start(pending->take_fd(), output.string(),
                                   static_cast<std::uint16_t>(size.width),
                                   static_cast<std::uint16_t>(size.height));
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }

    std::optional<Failure> failure;
    bool cancelled = false;
    {
        const orvelle_render::scene::SceneBuilder builder(effective, track);
        std::vector<std::uint8_t> indices(std::size_t{size.width} * size.height);
        Quantiser quantiser;
        export_::FrameStorage storage;
        for (std::uint64_t i = 0; i < track.frame_count; ++i) {
            // Every frame once: a GIF's few colours would only band a blur.
            auto composed = export_::compose_next(*decoder, **compositor, 0.0, builder, track, i,
                                                  size.width, size.height, storage);
            if (!composed) {
                failure = std::move(composed.error());
                break;
            }
            const auto palette = quantiser.quantise(storage.rgba, size.width, size.height, indices);
            if (!palette) {
                failure = palette.error();
                break;
            }
            if (auto added = writer->add_frame(*palette, indices); !added) {
                failure = std::move(added.error());
                break;
            }
            if (i % 2 == 0 && progress &&
                !progress(static_cast<float>(static_cast<double>(i) /
                                             static_cast<double>(track.frame_count)))) {
                cancelled = true;
                break;
            }
        }
    }
    decoder->join();

    if (failure) {
        return std::unexpected(std::move(*failure));
    }
    if (cancelled) {
        return std::unexpected(Failure::cancelled());
    }
    if (auto finished = writer->finish(); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    // A cancel while the writer finished still leaves `output` as it was.
    if (progress && !progress(1.0f)) {
        return std::unexpected(Failure::cancelled());
    }
    if (auto committed = pending->commit(); !committed) {
        return std::unexpected(std::move(committed.error()));
    }
    struct stat file {};
    const std::uint64_t bytes =
        ::stat(output.c_str(), &file) == 0 ? static_cast<std::uint64_t>(file.st_size) : 0;
    return GifResult{bytes, size.width, size.height};
}

}  // namespace orvelle_engine::gif
