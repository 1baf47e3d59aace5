/*
 * Reads development-only launch hooks from environment variables into a DevHooks value; outside a
 * development build the result stays default. read_dev_hooks takes the getter as a parameter, and
 * process_env supplies one over the real process environment. Both number parsers reject any text
 * they cannot consume whole. The frame count is read only with a nonempty ORVELLE_SHOT, and seek,
 * select and the two flags only with a nonempty ORVELLE_OPEN.
 */
#include "orvelle_app/dev_hooks.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "orvelle_support/utf8.hpp"

namespace orvelle::shell {

bool development_build() {
#ifdef ORVELLE_DEV_HOOKS
    return true;
#else
    return false;
#endif
}

GetEnv process_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
}

std::optional<double> parse_decimal(std::string_view text) {
    double value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes forms such as "1.5" or "2e3" but no leading '+' or space; "inf" and "nan"
    // parse and are refused by isfinite below.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Trailing text fails through ptr != end, so "3s" gives nullopt.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<std::uint32_t> parse_frame_count(std::string_view text) {
    // One leading '+' is dropped because from_chars refuses it: "+40" gives 40, while "-1" and
    // values above 4294967295 fail.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

DevHooks read_dev_hooks(const GetEnv& env, bool development) {
    DevHooks hooks;
    if (!development)
        return hooks;
    // A value that is not valid UTF-8 counts as unset; the two path variables skip this check and
    // keep their raw bytes.
    auto utf8 = [&](std::string_view name) -> std::optional<std::string> {
        auto value = env(name);
        if (value && !orvelle_support::utf8::is_valid(*value))
            return std::nullopt;
        return value;
    };
    if (auto text = utf8("ORVELLE_AUTORECORD"))
        hooks.autorecord = parse_decimal(*text);
    if (auto path = env("ORVELLE_SHOT"); path && !path->empty()) {
        hooks.shot = std::filesystem::path(*path);
        // An unparsable count falls back to 40; an unset variable leaves the default.
        if (auto text = utf8("ORVELLE_SHOT_FRAMES"))
            hooks.shot_frames = parse_frame_count(*text).value_or(40);
    }
    if (auto path = env("ORVELLE_OPEN"); path && !path->empty()) {
        hooks.open = std::filesystem::path(*path);
        if (auto text = utf8("ORVELLE_SEEK"))
            hooks.seek = parse_decimal(*text);
        hooks.select = utf8("ORVELLE_SELECT").value_or("");
        // These flags count on presence alone, so an empty value sets them.
        hooks.compress = env("ORVELLE_COMPRESS").has_value();
        hooks.fresh = env("ORVELLE_FRESH").has_value();
    }
    return hooks;
}

}  // namespace orvelle::shell
