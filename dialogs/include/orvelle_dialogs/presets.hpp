#pragma once
// The style presets: the built-in patches, the merge that applies one, and
// the user's presets in "presets.json" (read, capped, written atomically).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/json/value.hpp"
#include "orvelle_core/project/config.hpp"
#include "orvelle_desktop/paths.hpp"

namespace orvelle::editor::dialogs {

using orvelle_core::json::Value;

// A preset: its name and its patch, a JSON value whose members "styles",
// "cursor" and "camera" (each optional) name keys of those three sections in
// their "project.json" form. Other members, and patches that are no object,
// change nothing but the padding.
struct Preset {
    std::string name;
    Value patch;
    friend bool operator==(const Preset&, const Preset&) = default;
};
using Presets = std::vector<Preset>;

// "Clean", "Minimal", "Vivid" and "Sunset", built afresh on every call.
Presets builtin();

// Merges `patch` into `base`: members that are objects merge into the base's
// object of that key (made when missing; a base member that is no object
// stays as it is), every other value replaces the base's member whole (arrays
// and null included). Nothing happens unless both are objects.
void deep_merge(Value& base, const Value& patch);

// Merges each of the patch's sections into the settings; a section whose
// merged form does not read back stays as it was. Last, whatever the patch,
// the padding becomes 0.02.
void apply_preset(orvelle_core::project::Config& config, const Value& patch);

// "presets.json" in the data folder; none without one.
std::optional<std::filesystem::path> presets_path(const paths::Environment& env);

// The most "presets.json" may hold: a few presets with a background picture
// each. A larger file is not read (it counts as unreadable), and presets
// that would pass it are not written.
inline constexpr std::uint64_t presets_size_cap = std::uint64_t{32} << 20;

// The presets a file's text holds, by name in byte order, or why it holds
// none (anything but one JSON object, white space after it allowed).
std::expected<Presets, std::string> parse_user_presets(std::string_view text);

// The user presets by name in byte order; empty when the file is missing,
// unreadable, larger than the cap or anything but one JSON object.
Presets read_user_presets(const paths::Environment& env);
// The same list shared: the last parse of the file is kept while the file's
// identity, size and times stay the same. It reads a file: the menus call it
// on a worker.
std::shared_ptr<const Presets> user_presets(const paths::Environment& env);

// Writes `presets` as the presets file (sorted by name, the last of equal
// names winning; "{}" when empty) through an atomic replace, mode 0644; a
// text over the cap is refused and the file left as it was. An
// existing file that does not read as presets is first kept under
// "presets.json.bad-{YYYYMMDD-HHMMSS}". Returns what the error window should
// say, if anything: where an unreadable file was kept, or why nothing could
// be written (the old file then stays as it was).
std::optional<std::string> save_user_presets(const Presets& presets, const paths::Environment& env);

// The patch of a new user preset: the three sections in full.
Value capture_preset(const orvelle_core::project::Config& config);

// "My preset {n}": n starts at the number of presets plus one and goes up
// while a preset holds that name.
std::string new_preset_name(const Presets& presets);

// Renames `from` to the trimmed `to` and writes the file, unless the new
// name is empty, equal to the old one or held by another user preset.
// Returns whether a name changed; `message` gets what the error window should
// say.
bool rename_user_preset(Presets& presets, std::string_view from, std::string_view to,
                        const paths::Environment& env, std::optional<std::string>& message);

// Removes every preset named `name` and writes the rest ("{}" when none is
// left); the error window's text, if any.
std::optional<std::string> delete_user_preset(Presets& presets, std::string_view name,
                                              const paths::Environment& env);

}  // namespace orvelle::editor::dialogs
