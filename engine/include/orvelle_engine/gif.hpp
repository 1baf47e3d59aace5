#pragma once
// The GIF export and its parts: `export_gif`, which writes a project as an
// animated GIF89a file at 15 frames per second; the NeuQuant colour
// quantiser (a self-organising network of 256 colours that learns a palette
// from one picture); and the GIF stream writer on giflib.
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

namespace orvelle_engine::gif {

// A palette of 256 colours learnt from one picture, and the nearest of them
// for any colour. Integer arithmetic throughout: the same bytes and sample
// factor give the same palette and indices on every machine and run.
//
// The network holds 256 colours, starting on the grey axis. Pixels are visited
// in a fixed order that steps by a prime through the picture (about one pixel
// in `sample_factor`); each visit picks the colour closest to the pixel (by
// the sum of channel differences), handicapped by how often it won lately so
// that every colour gets a share, and pulls it and its neighbours in the
// network towards the pixel. The pull and the neighbourhood shrink over 100
// rounds, so the network settles into a palette that covers the picture's
// colours in proportion to their area.
//
// Pixels are R, G, B, A bytes taken as they stand: the colour channels are
// learnt and matched, alpha is not (GIF frames without a transparent colour
// are opaque; a premultiplied pixel thus counts as drawn over black).
class NeuQuant {
  public:
    static constexpr std::size_t colours = 256;

    // Learns the palette of `rgba` (4 bytes per pixel; a trailing partial
    // pixel is ignored). `sample_factor` 1 visits every pixel, 10 about one
    // in ten; it is held to 1..30, and pictures too small to step through
    // are visited whole. An empty picture leaves the grey starting palette.
    NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor);

    // The 256 colours as R, G, B triples, indexed as `index_of` answers.
    std::span<const std::uint8_t, colours * 3> palette() const noexcept { return palette_; }

    // The index of the palette colour nearest to (r, g, b): the least sum of
    // squared channel differences; of equally near colours the one found
    // first in a fixed search order, so the answer depends on the colour only.
    std::uint8_t index_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) const noexcept;

    // `index_of` for every pixel of `rgba` into `indices` (one per pixel;
    // the shorter of the two sets how many are written).
    void map(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> indices) const;

  private:
    void build_index();

    std::array<std::uint8_t, colours * 3> palette_{};
    // The palette sorted by green (stable by index): colours and their
    // palette index, and for each green value the first sorted entry whose
    // green is at least that value (colours.. when none is).
    std::array<std::uint8_t, colours * 3> by_green_{};
    std::array<std::uint8_t, colours> by_green_index_{};
    std::array<std::uint16_t, 256> green_start_{};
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
    static std::expected<GifWriter, std::string> start(int fd, std::string name,
                                                       std::uint16_t width, std::uint16_t height);

    GifWriter(GifWriter&&) noexcept;
    GifWriter& operator=(GifWriter&&) noexcept;
    GifWriter(const GifWriter&) = delete;
    GifWriter& operator=(const GifWriter&) = delete;
    // Drops an unfinished stream: releases giflib's state and closes the
    // descriptor without writing anything more.
    ~GifWriter();

    // One frame: `palette` of 256 R, G, B triples and one index per pixel of
    // the logical screen (giflib may change the bytes it is handed).
    std::expected<void, std::string> add_frame(std::span<const std::uint8_t, 768> palette,
                                               std::span<std::uint8_t> indices);

    // Writes the trailer, the last buffer, and closes the descriptor. The
    // writer is spent afterwards, whatever the result.
    std::expected<void, std::string> finish();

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
inline constexpr int export_sample_factor = 10;
// The requested height is held to this range.
inline constexpr std::uint32_t min_height = 144;
inline constexpr std::uint32_t max_height = 540;

using Progress = export_::Progress;

// Exports the package in `folder` with `project` as a GIF to `output`, at
// the even size `output_size` gives for `height` held to 144 ... 540: every
// frame of the project's track at 15 fps composed once (no motion blur, no
// sound), shown for 70 ms, looping forever. `progress` gets frames 0, 2, 4,
// ... as index / frame count once each is written, then 1.0 once every frame
// is (a false answer even then cancels). The chosen path receives only a complete file; a failure or a
// cancel leaves it as it was. Failures: "cannot export to {output}: it is a
// folder" (before any work), "nothing to export: the timeline is empty",
// "decoder stopped", the decoder's, compositor's or writer's text ("cannot
// write {output}: {system text}"), "cannot create {output}: {system text}".
job::Result<GifResult> export_gif(const std::filesystem::path& folder,
                                  const orvelle_core::project::Project& project,
                                  std::uint32_t height, const std::filesystem::path& output,
                                  const Progress& progress);
// The same with another compositor than the headless GPU one.
job::Result<GifResult> export_gif(const std::filesystem::path& folder,
                                  const orvelle_core::project::Project& project,
                                  std::uint32_t height, const std::filesystem::path& output,
                                  const Progress& progress,
                                  const export_::MakeCompositor& make_compositor);

}  // namespace orvelle_engine::gif
