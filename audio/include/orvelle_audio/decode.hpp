#pragma once
// Reading an audio file into the program's internal audio form: 48 kHz
// interleaved stereo f32. Music and microphone files come through here.

#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace orvelle_audio::decode {

// The lowest sample rate a file may have: the output is 48 kHz, and a lower
// rate would turn each stored sample into more than six output frames (a
// file of a few bytes at 1 Hz into gigabytes).
inline constexpr int min_rate = 8000;

// The most of a file decoded: 60 minutes of output (1.4 GB of samples).
inline constexpr double max_seconds = 3600;

// Decodes the file at `path` from its start (left, right, left, ... at
// 48000 Hz; the frame count is the length / 2). A mono file gives two equal
// channels at the file's own level; files with more than two channels are
// mixed down.
//
// With `until_seconds` at most `max_seconds`, decoding stops once that much
// output is there: the result holds the file's first `until_seconds` (less
// when the file is shorter). Otherwise the whole file is decoded, and a file
// longer than `max_seconds` is refused: "This audio file is longer than 60
// minutes, the most that is decoded".
//
// The file is opened here, without waiting (a named pipe is refused at once),
// and only a regular file is read ("not a regular file"); the decoding
// library reads from that descriptor and opens nothing itself. It is read
// only as one of the audio formats WAV, MP3, FLAC, Ogg, MP4/M4A/MOV, AAC,
// AIFF and CAF: no URL, playlist or concatenation list is followed, since
// the name may come from a project anyone can send. A rate below `min_rate`
// is refused: "This audio file's sample rate ({} Hz) is below 8000 Hz".
// Other errors, with the decoding library's error code: "bad path" (not
// UTF-8, empty, or holding a NUL byte), "This audio format cannot be read
// ({})" (also for a file that cannot be opened), "Could not set up the audio
// decoder ({})" and "Audio decoding failed ({})". Nothing is returned in
// part. Blocks for the whole decoding.
std::expected<std::vector<float>, std::string> decode_file(
    const std::filesystem::path& path,
    double until_seconds = std::numeric_limits<double>::infinity());

}  // namespace orvelle_audio::decode
