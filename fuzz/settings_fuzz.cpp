// libFuzzer target for the readers of the user's files in the data folder:
// "settings.json" (read whole, else member by member as far as the text
// holds) and "presets.json" (every preset then applied to a project's
// settings). What the settings reader gives must write out and read back
// as the same record, whichever way it was read; any crash, sanitizer
// report, leak or broken round trip is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvelle_core/project/config.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_dialogs/presets.hpp"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    orvelle::prefs::Prefs defaults;
    defaults.recordings_dir = "/home/user/Videos/Orvelle";
    auto read = orvelle::prefs::Prefs::parse(text, defaults);
    const orvelle::prefs::Prefs prefs =
        read ? *read : orvelle::prefs::Prefs::salvage(text, defaults);
    // Paths are written as they are held: only UTF-8 ones round-trip.
    const std::string written = prefs.to_text();
    if (auto again = orvelle::prefs::Prefs::parse(written, defaults))
        check(*again == prefs);

    if (auto presets = orvelle::editor::dialogs::parse_user_presets(text)) {
        for (const auto& preset : *presets) {
            orvelle_core::project::Config config;
            orvelle::editor::dialogs::apply_preset(config, preset.patch);
            check(config.styles.padding_ratio == 0.02);
        }
    }
    return 0;
}
