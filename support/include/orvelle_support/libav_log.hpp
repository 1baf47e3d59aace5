#pragma once
// The one bridge from FFmpeg's libraries to our logger. libav keeps a single
// log callback for the whole process, so every user of libavcodec,
// libavformat or libswresample calls `install_libav_log` before its first
// libav call, and the callback is set here only.
//
// Messages keep their libav level (errors and warnings are shown, information
// and debugging lines are hidden at the logger's default level) and are
// rate-limited by the part of libav that writes them (its decoder, demuxer,
// ...), so a damaged file that makes the decoder complain about every sample
// gives a few lines, not thousands.

namespace orvelle_support {

// Routes libav's messages to the logger. Idempotent and safe from any thread.
void install_libav_log();

}  // namespace orvelle_support
