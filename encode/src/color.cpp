#include "orvelle_encode/color.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "color_rows.hpp"
#include "orvelle_support/thread.hpp"
#include "work_pool.hpp"

namespace orvelle_encode::color {

namespace {

constexpr std::size_t max_bands = 32;

// A broken precondition is a programming error of the caller: say which and stop.
[[noreturn]] void precondition_failed(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::abort();
}

// Bytes the source must hold, or no value when the size does not fit a size_t.
bool required_bytes(std::uint32_t width, std::uint32_t height, std::size_t stride,
                    std::size_t& bytes) {
    if (height == 0) {
        bytes = 0;
        return true;
    }
    std::size_t rows = 0;
    return !__builtin_mul_overflow(stride, std::size_t{height} - 1, &rows) &&
           !__builtin_add_overflow(rows, std::size_t{4} * width, &bytes);
}

// What every band needs; bands write disjoint rows of the three planes.
struct Conversion {
    const std::uint8_t* source;
    std::size_t stride;
    std::uint32_t width;
    std::uint32_t pairs;
    std::uint32_t pairs_per_band;
    bool rgba;
    const rows::Kernels* kernels;
    types::I420* picture;
};

// Converts one band, row pair by row pair: each pair's two luma rows and its
// chroma row in one pass over the pixels, while they are in the cache.
void convert_band(void* context, std::size_t band) noexcept {
    const Conversion& c = *static_cast<const Conversion*>(context);
    const std::size_t first_pair = band * c.pairs_per_band;
    const std::size_t end_pair = std::min(first_pair + c.pairs_per_band, std::size_t{c.pairs});
    const std::size_t width = c.width;
    const std::size_t half_width = width / 2;
    types::I420& out = *c.picture;
    for (std::size_t pair = first_pair; pair < end_pair; ++pair) {
        const std::uint8_t* top = c.source + 2 * pair * c.stride;
        std::uint8_t* y = out.y.data() + 2 * pair * width;
        c.kernels->pair(top, top + c.stride, y, y + width, out.u.data() + pair * half_width,
                        out.v.data() + pair * half_width, width, c.rgba);
    }
}

}  // namespace

BandPlan band_plan(std::uint32_t height, std::size_t threads) noexcept {
    const std::uint32_t pairs = height / 2;
    if (pairs == 0) {
        return {};
    }
    const std::size_t wanted =
        threads == 0 ? 1 : std::min({threads, std::size_t{pairs}, max_bands});
    const auto bands = static_cast<std::uint32_t>(wanted);
    const std::uint32_t per_band = (pairs + bands - 1) / bands;
    return {(pairs + per_band - 1) / per_band, per_band};
}

std::size_t useful_threads(std::uint32_t width, std::uint32_t height, std::size_t threads,
                           std::size_t cpus) noexcept {
    const std::size_t pixels = std::size_t{width} * height;
    return std::min({threads, std::max<std::size_t>(cpus, 1), pixels / min_band_pixels,
                     std::size_t{band_plan(height, threads).count}});
}

void to_i420(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
             std::size_t stride, bool rgba, std::size_t threads, types::I420& out) {
    if (!types::is_even_size(width, height)) {
        precondition_failed("I420 needs even dimensions");
    }
    std::size_t needed = 0;
    if (!required_bytes(width, height, stride, needed) || source.size() < needed) {
        precondition_failed("source too small");
    }
    out.reshape(width, height);
    if (width == 0) {
        return;
    }
    // The bands are cut as asked; the threads that convert them are limited
    // to what pays, the caller converting the rest.
    const BandPlan plan = band_plan(height, threads);
    const std::size_t helpers =
        threads == 0 ? 0 : useful_threads(width, height, threads, orvelle_support::usable_cpus());
    Conversion conversion{source.data(),       stride, width,         height / 2,
                          plan.pairs_per_band, rgba,   &rows::best(), &out};
    work_pool::run(plan.count, convert_band, &conversion, helpers > 0 ? helpers - 1 : 0);
}

types::I420 to_i420(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                    std::size_t stride, bool rgba, std::size_t threads) {
    types::I420 picture;
    to_i420(source, width, height, stride, rgba, threads, picture);
    return picture;
}

}  // namespace orvelle_encode::color
