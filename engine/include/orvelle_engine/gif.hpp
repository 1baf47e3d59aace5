#pragma once
// The GIF export and its parts: `export_gif`, which writes a project as an
// animated GIF89a file at 15 frames per second; the quantiser that gives
// each frame a palette of its own (median cut refined by k-means); and the
// GIF stream writer on giflib.
//
// Threads: `export_gif` runs on its caller's (worker) thread, which composes,
// quantises and writes every frame itself; the exports' decoder thread
// "orvelle-export-decode" decodes ahead of it behind a queue of 4. Every
// object here belongs to one thread at a time; nothing is global, so two
// exports can run at once.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "orvelle_core/project/project.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::gif {

// The palette of each frame and every pixel's index in it. The picture's
// distinct colours, with their pixel counts, are cut into up to 256 boxes
// (the box with the largest squared error is cut along its widest channel
// where half its pixels lie on each side, while that error is worth a colour
// of its own), the box means are refined by two
// rounds of k-means (each palette colour moves to the mean of the colours
// nearest to it), and each pixel takes its colour's nearest palette entry,
// without dithering, so a part of the picture that does not change keeps
// its indices as long as the palette keeps its colours. The same picture
// gives the same palette and indices on every run. Pixels are R, G, B, A
// bytes; alpha is not used (GIF frames without a transparent colour are
// opaque). A quantiser keeps its tables from frame to frame.
class Quantiser {
  public:
    static constexpr std::size_t colours = 256;
    using Palette = std::array<std::uint8_t, colours * 3>;

    Quantiser();
    Quantiser(Quantiser&&) noexcept;
    Quantiser& operator=(Quantiser&&) noexcept;
    Quantiser(const Quantiser&) = delete;
    Quantiser& operator=(const Quantiser&) = delete;
    ~Quantiser();

    // The palette of `rgba` (`width` x `height` pixels), 256 R, G, B triples
    // (the ones a picture with fewer colours leaves unused are black), and
    // each pixel's index written into `indices` (at least one per pixel).
    // Fails with "cannot make the palette of a frame (no picture of W x H)"
    // when the bytes or the indices are fewer than the size asks for.
    Result<Palette> quantise(std::span<const std::uint8_t> rgba, std::uint32_t width,
                             std::uint32_t height, std::span<std::uint8_t> indices);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A GIF89a stream written frame by frame through giflib: a logical screen of
// the frame size without a global colour table, the NETSCAPE2.0 extension
// that loops forever, and per frame a graphics control extension (delay 7
// hundredths of a second, left in place, no transparent colour) and a full
// size image at (0, 0) with its own 256-colour table, not interlaced.
//
// Bytes go to the descriptor through an 8 KiB buffer of ours; every write,
// the trailer and the last buffer included, is checked. Error texts:
// "cannot write {name}: {the system's text}" when the descriptor refused a
// write, "cannot write {name}: {giflib's text}" otherwise.
class GifWriter {
  public:
    static constexpr std::size_t buffer_bytes = 8192;
    static constexpr int delay_cs = 7;

    // Takes `fd` (closed with the writer in every case) and writes the
    // header, the logical screen and the looping extension. `name` is the
    // file's name in error texts. Width and height are 1..65535.
    static Result<GifWriter> start(int fd, std::string name, std::uint16_t width,
                                   std::uint16_t height);

    GifWriter(GifWriter&&) noexcept;
    GifWriter& operator=(GifWriter&&) noexcept;
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    // Drops an unfinished stream: releases giflib's state and closes the
    // descriptor without writing anything more.
    ~GifWriter();

    // One frame: `palette` of 256 R, G, B triples and one index per pixel of
    // the logical screen (giflib may change the bytes it is handed).
    Result<void> add_frame(std::span<const std::uint8_t, 768> palette,
                           std::span<std::uint8_t> indices);

    // Writes the trailer, the last buffer, and closes the descriptor. The
    // writer is spent afterwards, whatever the result.
    Result<void> finish();

  private:
    struct State;
    explicit GifWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// What a finished GIF export reports.
struct GifResult {
    std::uint64_t size_bytes = 0;  // the file's size; 0 when it cannot be read back
    std::uint32_t width = 0;       // the frame size (even)
    std::uint32_t height = 0;
};

inline constexpr std::uint32_t frame_rate = 15;
// The requested height is held to this range.
inline constexpr std::uint32_t min_height = 144;
inline constexpr std::uint32_t max_height = 540;

using Progress = export_::Progress;

// Exports the package in `folder` with `project` as a GIF to `output`, at
// the even size `output_size` gives for `height` held to 144 ... 540: every
// frame of the project's track at 15 fps composed once (no motion blur, no
// sound), shown for 70 ms, looping forever. `progress` gets frames 0, 2, 4,
// ... as index / frame count once each is written, then 1.0 once every frame
// is (a false answer even then cancels). The chosen path receives only a complete file; a failure
// or a cancel leaves it as it was. Failures: "cannot export to {output}: it is a folder" (before
// any work), "nothing to export: the timeline is empty", "decoder stopped", the decoder's,
// compositor's or writer's text ("cannot write {output}: {system text}"), "cannot create {output}:
// {system text}".
Result<GifResult> export_gif(const std::filesystem::path& folder,
                             const orvelle_core::project::Project& project, std::uint32_t height,
                             const std::filesystem::path& output, const Progress& progress);
// The same with another compositor than the headless GPU one.
Result<GifResult> export_gif(const std::filesystem::path& folder,
                             const orvelle_core::project::Project& project, std::uint32_t height,
                             const std::filesystem::path& output, const Progress& progress,
                             const export_::MakeCompositor& make_compositor);

}  // namespace orvelle_engine::gif
