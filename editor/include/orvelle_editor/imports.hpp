#pragma once
// Pictures chosen by the user, stored inline in the project as PNG data URLs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_captions/srt.hpp"
#include "orvelle_captions/worker.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_render/images.hpp"

namespace orvelle_editor {
class EditorState;
}

namespace orvelle_editor::imgdata {

// What continues once a picture was chosen and converted: the data URL
// ("data:image/png;base64,...").
using PictureThen = std::function<void(EditorState&, std::string data_url)>;

// Asks for a picture; it is decoded, scaled down to `max_width` and encoded
// off the GUI thread, and `then` runs with its data URL in the frame the
// result arrives. Cancelling runs nothing; a failure sets the editor's error
// message ("Could not open that image: ...").
void pick_image_data_url(EditorState& editor, std::uint32_t max_width, PictureThen then);

// The chooser's filter: "Images" over png, jpg, jpeg, gif, webp, bmp, tiff
// (each in lower and upper case).
orvelle::desktop::FileFilter image_filter();

// The most bytes of a picture file read.
inline constexpr std::uint64_t max_file_bytes = std::uint64_t{256} << 20;

// A picture file decoded, its format chosen from its extension (one of the
// filter's, any case): BMP through stb_image, the others through the
// project's picture decoder. Only a regular file is read; a picture over
// 16384 pixels a side or 64 Mi pixels is refused from its header, before it
// is decoded. The error is the reason alone.
std::expected<orvelle_render::overlay::DecodedImage, std::string> load_picture(
    const std::filesystem::path& path);

// The size a picture of `width` x `height` is scaled to for `max_width`:
// unchanged when not wider, else max_width x max(floor(max_width * height /
// width), 1). (`data_url_of` holds the height to `max_width` as well.)
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t max_width);

// A three-lobe Lanczos resampling of straight RGBA to `width` x `height`,
// computed on premultiplied values so transparent pixels lend no colour to
// the edges next to them.
orvelle_render::overlay::DecodedImage lanczos3(const orvelle_render::overlay::DecodedImage& image,
                                               std::uint32_t width, std::uint32_t height);

// The picture as an 8-bit RGBA PNG in memory (libpng); the error is libpng's.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const orvelle_render::overlay::DecodedImage& image);

// Standard Base64 (RFC 4648: "+", "/", "=" padding).
std::string base64(std::span<const std::uint8_t> bytes);

// The most bytes a picture's data URL may take in a project: with the
// background and the watermark both this large a project stays well inside
// what opening reads (`package::project_size_cap`).
inline constexpr std::size_t max_picture_url_bytes = std::size_t{12} << 20;

// The whole conversion the worker runs: load, scale down to `max_width` on
// both sides, PNG, data URL. A picture whose URL would pass
// `max_picture_url_bytes` (a detailed one: noise packs badly) is scaled
// down further until it fits, or refused when even a quarter of its area
// does not. Errors are the text to show ("Could not open that image: ..." or
// the encoder's text).
std::expected<std::string, std::string> data_url_of(const std::filesystem::path& path,
                                                    std::uint32_t max_width);

}  // namespace orvelle_editor::imgdata

namespace orvelle_editor::music {

// A music file copied into a package.
struct ImportedMusic {
    std::string file;  // name inside the package, "music-{ms}.{ext}"
    std::string name;  // display name: the chosen file's name without its extension
    double dur_ms = 0.0;
    friend bool operator==(const ImportedMusic&, const ImportedMusic&) = default;
};

// The chooser's filter: "Audio" over mp3, m4a, aac, wav, aif, aiff, caf,
// flac, ogg.
orvelle::desktop::FileFilter audio_filter();

// The extension a copy keeps: the chosen name's, lower-cased, when it is 1 to
// 10 characters of [a-z0-9]; else "mp3".
std::string copy_extension(const std::filesystem::path& source);
// The display name: the file name without its extension; "Music" when empty.
std::string display_name(const std::filesystem::path& source);

// Decodes a file to 48 kHz interleaved stereo, or the decoder's reason why
// it cannot (null counts as unreadable too).
using DecodeMusic =
    std::function<std::expected<std::shared_ptr<const std::vector<float>>, std::string>(
        const std::filesystem::path&)>;
DecodeMusic engine_decode();

// Copies `source` (a regular file only) into `package` as "music-{ms}.{ext}"
// (`now_ms` the wall clock), then "music-{ms}-2.{ext}", ... while a name is
// taken, through a temporary name so no file is replaced and a failed copy
// leaves nothing; decodes the copy for its length. An undecodable copy is
// removed: "That audio file couldn't be read." followed by the decoder's
// reason when it gives one ("... This audio file is longer than 60 minutes,
// the most that is decoded."); a failed copy gives "Could not copy that
// file: {reason}".
std::expected<ImportedMusic, std::string> import(const std::filesystem::path& package,
                                                 const std::filesystem::path& source,
                                                 std::uint64_t now_ms,
                                                 const DecodeMusic& decode = engine_decode());

}  // namespace orvelle_editor::music

namespace orvelle_editor::captions {

// The most bytes of a subtitle file read.
inline constexpr std::uint64_t max_srt_bytes = std::uint64_t{16} << 20;
// The most captions a project holds: a caption every second of a recording
// of five and a half hours. More would make the project heavy to draw and to
// save, and no recording needs them.
inline constexpr std::size_t max_captions = 20'000;

// The chooser's filters: "Subtitles" over srt and vtt; "SRT" over srt.
orvelle::desktop::FileFilter subtitle_filter();
orvelle::desktop::FileFilter srt_filter();

// The cues of the project's captions on the export's timeline (switched-off
// clips take no time; speeds and freeze frames count as the video counts
// them): one cue per stretch of the exported video that shows the caption,
// sorted by start (stable). A caption shows where its source time passes
// through a clip and no earlier caption of the list shows (the video draws
// the first one), so a caption that cuts split gives a cue per piece, and
// blank captions and what no clip shows give none. Pieces that follow each
// other on the timeline make one cue.
std::vector<orvelle_captions::srt::Item> export_cues(const orvelle_core::project::Project& project);

// The clips of the export's timeline: those not switched off.
std::vector<orvelle_core::project::Slice> exported_clips(
    std::span<const orvelle_core::project::Slice> slices);

// The proposed file name: the project's name with "/", ":", "" and control
// characters as "-", then ".srt".
std::string srt_file_name(std::string_view project_name);

// Adds the cues to the editor's captions as one edit (each start mapped from
// the export's timeline, as export_cues writes it, to source time, each end
// at least 200 ms after its start) and clears the selection; "No captions
// found in that file." when there are none. Cues that would take the project
// past `max_captions` are refused whole, the project unchanged: "That file
// holds {n} captions; a project holds at most 20,000." (" (it has {m})" before
// the stop when it holds some).
void add_cues(EditorState& editor, std::span<const orvelle_captions::srt::Item> cues);

// The engine's caption worker, run on the program's workers ("orvelle-speech")
// with the engines of the data folder's models.
using Spawn = std::function<void(orvelle_captions::speech::Sender,
                                 orvelle_captions::speech::Request, std::stop_token)>;
Spawn engine_spawn();

}  // namespace orvelle_editor::captions
