#pragma once
// Reading a whole audio file into the program's internal audio form: 48 kHz
// interleaved stereo f32. Music and microphone files come through here.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvelle_audio::decode {

// Decodes the whole file at `path` (left, right, left, ... at 48000 Hz; the
// frame count is the length / 2). A mono file gives two equal channels at the
// file's own level; files with more than two channels are mixed down.
//
// The path is opened as a plain local file and only as one of the audio
// formats WAV, MP3, FLAC, Ogg, MP4/M4A/MOV, AAC, AIFF and CAF: no URL,
// playlist or concatenation list is followed, since the name may come from a
// project anyone can send. Errors, with the decoding library's error code:
// "bad path" (not UTF-8, empty, or holding a NUL byte),
// "This audio format cannot be read ({})", "Could not set up the audio
// decoder ({})" and "Audio decoding failed ({})". Nothing is returned in
// part. Blocks for the whole decoding.
std::expected<std::vector<float>, std::string> decode_file(const std::filesystem::path& path);

}  // namespace orvelle_audio::decode
