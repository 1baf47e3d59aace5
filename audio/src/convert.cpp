// Sample formats: their short names and the conversion of raw samples to f32.

#include <cstring>

#include "orvelle_audio/device_layer.hpp"

namespace orvelle_audio::device_layer {

// Each enumerator gets a fixed uppercase name; "?" is returned only for a value outside the
// enumerators, such as an integer cast to SampleFormat.
std::string_view to_string(SampleFormat format) noexcept {
    switch (format) {
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::I24:
            return "I24";
        case SampleFormat::F64:
            return "F64";
        case SampleFormat::Alaw:
            return "ALAW";
        case SampleFormat::Ulaw:
            return "ULAW";
    }
    return "?";
}

namespace {

// Reads every whole sample of type T (native byte order) and maps it to f32.
template <typename T, typename Map>
std::vector<float> convert(std::span<const std::byte> bytes, Map map) {
    // Integer division drops a trailing partial sample: 7 bytes read as I16 give 3 samples, and
    // the last byte is ignored.
    const std::size_t count = bytes.size() / sizeof(T);
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        T s;
        // Copying the bytes instead of casting the pointer lets the span start at any address,
        // whatever T's alignment.
        std::memcpy(&s, bytes.data() + i * sizeof(T), sizeof(T));
        out[i] = map(s);
    }
    return out;
}

}  // namespace

std::vector<float> to_f32(std::span<const std::byte> bytes, SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
            return convert<float>(bytes, [](float s) { return s; });
        case SampleFormat::I32:
            return convert<std::int32_t>(
                bytes, [](std::int32_t s) { return static_cast<float>(s / 2147483648.0); });
        case SampleFormat::I16:
            return convert<std::int16_t>(
                bytes, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
        case SampleFormat::U16:
            return convert<std::uint16_t>(bytes, [](std::uint16_t s) {
                // 32768 is silence here: 0 gives -1.0, 32768 gives 0 and 65535 gives 32767/32768.
                return static_cast<float>(static_cast<int>(s) - 32768) / 32768.0f;
            });
        // I8, U8, I24, F64, A-law and µ-law give an empty vector, the same as empty input.
        default:
            return {};
    }
}

}  // namespace orvelle_audio::device_layer
