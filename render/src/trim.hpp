#pragma once
// Trimming Unicode white space from both ends of a text that may not be
// valid UTF-8 (invalid bytes are kept).

#include <string_view>

namespace orvelle_render::detail {

std::string_view trim_white_space(std::string_view text);

}  // namespace orvelle_render::detail
