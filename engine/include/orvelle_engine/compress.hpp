#pragma once
// Compression: re-encodes an H.264 MP4 file into a smaller H.264 MP4 (a
// lower height, a lower frame rate, a bit rate that follows a quality
// number), carrying its first Opus track over. Every source picture is
// decoded, kept pictures are scaled by area averaging (libswscale) and
// encoded again through the export pipeline; the audio goes along with the
// pictures. Decoded pictures reach the scaler, or at an unchanged size the
// encoder, by reference.
//
// The output is written through output::PendingFile: the chosen path is only
// ever replaced by a complete file, so a failure or cancel loses nothing and
// a file can be compressed onto itself.
//
// Threads: `compress_video` runs on its caller's (worker) thread, which also
// receives every progress call; the pipeline's encoder thread
// "orvelle-encode" and the decoder's frame threads (libavcodec's) are the
// others.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvelle_encode/types.hpp"
#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::compress {

struct CompressOptions {
    std::filesystem::path input;          // the source MP4 file
    std::filesystem::path output;         // the file to write (may be the input)
    std::optional<std::uint32_t> height;  // largest output height; none keeps the size
    std::optional<float> fps;             // largest frame rate; none (or NaN) keeps the rate
    bool keep_audio = true;               // carry the first Opus track over
    std::uint32_t audio_kbps = 160;
    float quality = 60.0f;  // 60 keeps the planned bit rate; lower is smaller (5 to 100)
};

// The fraction done (0 to 1); answers false to stop.
using Progress = std::function<bool(float)>;

// Compresses `options.input` into `options.output`: the size of the written
// file in bytes (0 when it cannot be read back), a cancel (the progress
// callback answered false) or the failure's text. An output that is a
// folder is refused before any work; an input that cannot be opened is
// named ("cannot open {input}: {reason}"); a failed write says why ("cannot
// write {output}: No space left on device"). The carried audio keeps its
// start relative to the first picture (an edit list that delays it).
Result<std::uint64_t> compress_video(const CompressOptions& options, const Progress& progress);

// The picture resampled to `width` x `height` (even) by libswscale's area
// filter, as `ffmpeg -vf scale=W:H:flags=area` resamples it: each output
// sample is the mean over the source area it covers. The same size gives a
// copy; sizes libswscale refuses give a black picture.
orvelle_encode::types::I420 scale(const orvelle_encode::types::I420& picture, std::uint32_t width,
                                  std::uint32_t height);

// What a compression will make of a source.
struct Plan {
    std::uint32_t width = 0;        // even, at least 16
    std::uint32_t height = 0;       // even, at least 16
    double fps = 0.0;               // output frame rate, at least 1
    std::uint32_t encoder_fps = 1;  // rounded half away from zero, at least 1
    std::uint32_t video_kbps = 0;   // at least 150
    // Pictures closer than this to the last kept one are dropped; only when
    // a cap below the source rate asks for fewer pictures.
    std::optional<std::int64_t> min_gap_us;
};

// The plan for a source of `width` x `height` at `source_fps`.
Plan plan(std::uint32_t width, std::uint32_t height, double source_fps,
          const CompressOptions& options);

// The video bit rate in kbit/s for an encoder frame rate, an output size and
// a quality: (quality / 60)^1.6 x base, where base is the export's rate for
// that frame rate and size (`export_::export_kbps`: 8000 at 1080p30, limited
// to 1000 ... 80000). `planned_kbps` is that product as it is, for the size
// estimates; `video_kbps` is what the encoder gets: rounded down, at least 150.
double planned_kbps(std::uint32_t encoder_fps, std::uint32_t width, std::uint32_t height,
                    double quality);
std::uint32_t video_kbps(std::uint32_t encoder_fps, std::uint32_t width, std::uint32_t height,
                         float quality);

}  // namespace orvelle_engine::compress
