#pragma once
// The built-in sounds as compiled in: the generated source
// (tools/make_sounds.cpp writes it at build time) defines the table.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvelle_engine::sfx::detail {

struct BuiltinSound {
    std::string_view name;
    std::span<const unsigned char> wave;  // a whole WAVE file
};

extern const std::array<BuiltinSound, 30> builtin_sounds;

}  // namespace orvelle_engine::sfx::detail
