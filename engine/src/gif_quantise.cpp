// A frame's palette and indices: the picture's distinct colours with their
// pixel counts (one hash pass that also remembers each pixel's colour), a
// median cut of those colours into at most 256 boxes, k-means rounds that
// move each palette colour to the mean of the colours nearest to it, and
// every pixel given its colour's nearest palette entry. Work follows the
// number of distinct colours, which on screen content is far below the
// number of pixels.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "orvelle_engine/gif.hpp"

namespace orvelle_engine::gif {

namespace {

// Rounds of k-means after the cut: measured with bench/gif_bench, further
// rounds gain little.
constexpr int kmeans_rounds = 2;

// A box is cut while its squared error is at least this much per pixel of
// the picture: a colour of its own would gain its pixels less than that, and
// on screen content such colours cost more in the file (LZW codes) than they
// give (bench/gif_bench: 0.05 to 0.1 keep the PSNR above ffmpeg's
// palettegen/paletteuse at a smaller file; 0 gives 1 % more bytes for 1 dB).
constexpr double least_error_per_pixel = 0.06;

// A distinct colour: its channels, its pixel count and, once mapped, its
// palette index.
struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    std::uint8_t index = 0;
    std::uint32_t count = 0;
};

// One box of the median cut: a range of the colour list, with the sums
// that give its mean and its squared error.
struct Box {
    std::size_t begin = 0, end = 0;
    double error = 0;  // sum over its pixels of the squared distance to the mean
    int axis = 0;      // the channel with the largest spread (0 r, 1 g, 2 b)
};

std::uint8_t channel(const Colour& c, int axis) {
    return axis == 0 ? c.r : axis == 1 ? c.g : c.b;
}

// Fills in a box's error and the axis to cut it along.
void measure(Box& box, const std::vector<Colour>& colours) {
    double n = 0, sum[3] = {}, squares[3] = {};
    for (std::size_t i = box.begin; i < box.end; ++i) {
        const Colour& c = colours[i];
        const double w = c.count;
        const double v[3] = {double(c.r), double(c.g), double(c.b)};
        n += w;
        for (int a = 0; a < 3; ++a) {
            sum[a] += w * v[a];
            squares[a] += w * v[a] * v[a];
        }
    }
    box.error = 0;
    double widest = -1;
    for (int a = 0; a < 3; ++a) {
        const double spread = n > 0 ? squares[a] - sum[a] * sum[a] / n : 0;
        box.error += spread;
        if (spread > widest) {
            widest = spread;
            box.axis = a;
        }
    }
}

// Sorts a box's colours along its axis (by counting: channels are bytes)
// and cuts it where half of its pixels lie on each side; false when the box
// holds one colour only.
bool cut(Box& box, Box& upper, std::vector<Colour>& colours, std::vector<Colour>& scratch) {
    if (box.end - box.begin < 2) {
        return false;
    }
    std::array<std::size_t, 257> starts{};
    std::array<std::uint64_t, 256> weights{};
    for (std::size_t i = box.begin; i < box.end; ++i) {
        ++starts[channel(colours[i], box.axis) + 1u];
        weights[channel(colours[i], box.axis)] += colours[i].count;
    }
    for (std::size_t v = 1; v < starts.size(); ++v) {
        starts[v] += starts[v - 1];
    }
    scratch.resize(box.end - box.begin);
    for (std::size_t i = box.begin; i < box.end; ++i) {
        scratch[starts[channel(colours[i], box.axis)]++] = colours[i];
    }
    std::copy(scratch.begin(), scratch.end(), colours.begin() + std::ptrdiff_t(box.begin));
    // The first value where half the pixels are reached; the cut falls
    // after it unless that leaves the upper side empty.
    std::uint64_t total = 0;
    for (const std::uint64_t w : weights) {
        total += w;
    }
    std::uint64_t seen = 0;
    std::size_t at = box.begin;
    const int first = channel(colours[box.begin], box.axis);
    const int last = channel(colours[box.end - 1], box.axis);
    int split = first;
    for (int v = first; v < last; ++v) {
        seen += weights[std::size_t(v)];
        split = v;
        if (2 * seen >= total) {
            break;
        }
    }
    while (at < box.end && channel(colours[at], box.axis) <= split) {
        ++at;
    }
    if (at == box.begin || at == box.end) {
        return false;
    }
    upper = Box{at, box.end};
    box.end = at;
    measure(box, colours);
    measure(upper, colours);
    return true;
}

// The palette sorted by green, for the nearest-colour search: from the first
// entry whose green is at least the colour's, outwards in both directions
// until the green difference alone is no nearer than the best found.
class Nearest {
  public:
    void build(const std::vector<std::array<int, 3>>& palette) {
        order_.resize(palette.size());
        for (std::size_t k = 0; k < palette.size(); ++k) {
            order_[k] = static_cast<std::uint8_t>(k);
        }
        std::stable_sort(order_.begin(), order_.end(), [&](std::uint8_t a, std::uint8_t b) {
            return palette[a][1] < palette[b][1];
        });
        sorted_.resize(palette.size());
        for (std::size_t k = 0; k < palette.size(); ++k) {
            sorted_[k] = palette[order_[k]];
        }
        std::size_t k = 0;
        for (int g = 0; g < 256; ++g) {
            while (k < sorted_.size() && sorted_[k][1] < g) {
                ++k;
            }
            start_[std::size_t(g)] = static_cast<int>(k);
        }
    }

    std::uint8_t find(int r, int g, int b) const {
        const int size = static_cast<int>(sorted_.size());
        int best = std::numeric_limits<int>::max();
        int best_k = 0;
        const auto try_entry = [&](int k) {
            const auto& c = sorted_[std::size_t(k)];
            const int dg = c[1] - g;
            if (dg * dg >= best) {
                return false;
            }
            const int dr = c[0] - r, db = c[2] - b;
            const int d = dr * dr + dg * dg + db * db;
            if (d < best) {
                best = d;
                best_k = k;
            }
            return true;
        };
        int up = start_[std::size_t(g)];
        int down = up - 1;
        while (up < size || down >= 0) {
            if (up < size && !try_entry(up++)) {
                up = size;
            }
            if (down >= 0 && !try_entry(down--)) {
                down = -1;
            }
        }
        return order_[std::size_t(best_k)];
    }

  private:
    std::vector<std::uint8_t> order_;
    std::vector<std::array<int, 3>> sorted_;
    std::array<int, 256> start_{};
};

}  // namespace

struct Quantiser::State {
    // The hash table of distinct colours: keys are 0xRRGGBB + 1 (0 free),
    // values their place in `colours`.
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> places;
    std::vector<Colour> colours;              // the picture's distinct colours
    std::vector<std::uint32_t> pixel_places;  // each pixel's place in `colours`
    // Reused between frames: the cut's copy of the colours and its scratch,
    // the boxes, the palette, the k-means sums.
    std::vector<Colour> sorted;
    std::vector<Colour> scratch;
    std::vector<Box> boxes;
    std::vector<std::array<int, 3>> palette;
    std::vector<std::array<double, 4>> sums;
    Nearest nearest;

    // The place of `key`'s colour, added with no pixels when new.
    std::uint32_t place_of(std::uint32_t key) {
        if (2 * (colours.size() + 1) > keys.size()) {
            grow();
        }
        const std::size_t mask = keys.size() - 1;
        std::size_t slot = (key * 0x9E3779B1u) >> (32 - std::countr_zero(keys.size()));
        while (keys[slot] != 0 && keys[slot] != key) {
            slot = (slot + 1) & mask;
        }
        if (keys[slot] == 0) {
            keys[slot] = key;
            places[slot] = static_cast<std::uint32_t>(colours.size());
            const std::uint32_t rgb = key - 1;
            colours.push_back({static_cast<std::uint8_t>(rgb >> 16),
                               static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
                               0, 0});
        }
        return places[slot];
    }

    void grow() {
        const std::size_t size = std::max<std::size_t>(keys.size() * 2, std::size_t{1} << 14);
        std::vector<std::uint32_t> old_keys(size, 0);
        std::vector<std::uint32_t> old_places(size, 0);
        old_keys.swap(keys);
        old_places.swap(places);
        const std::size_t mask = keys.size() - 1;
        const int shift = 32 - std::countr_zero(keys.size());
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == 0) {
                continue;
            }
            std::size_t slot = (old_keys[i] * 0x9E3779B1u) >> shift;
            while (keys[slot] != 0) {
                slot = (slot + 1) & mask;
            }
            keys[slot] = old_keys[i];
            places[slot] = old_places[i];
        }
    }
};

Quantiser::Quantiser() : state_(std::make_unique<State>()) {}
Quantiser::Quantiser(Quantiser&&) noexcept = default;
Quantiser& Quantiser::operator=(Quantiser&&) noexcept = default;
Quantiser::~Quantiser() = default;

Result<Quantiser::Palette> Quantiser::quantise(std::span<const std::uint8_t> rgba,
                                               std::uint32_t width, std::uint32_t height,
                                               std::span<std::uint8_t> indices) {
    const std::size_t pixels = std::size_t{width} * height;
    if (width == 0 || height == 0 || rgba.size() / 4 < pixels || indices.size() < pixels) {
        return std::unexpected(fmt::format(
            "cannot make the palette of a frame (no picture of {} x {})", width, height));
    }
    State& s = *state_;
    // Distinct colours and their counts; each pixel's colour remembered.
    std::fill(s.keys.begin(), s.keys.end(), 0u);
    s.colours.clear();
    s.pixel_places.resize(pixels);
    std::uint32_t last_key = 0;
    std::uint32_t last_place = 0;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        const std::uint32_t key = (std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]) + 1;
        if (key != last_key) {
            last_key = key;
            last_place = s.place_of(key);
        }
        ++s.colours[last_place].count;
        s.pixel_places[i] = last_place;
    }
    // Median cut: the box with the largest error is cut in two until there
    // are 256 boxes or no box is worth cutting.
    // The cut sorts a copy: the colours keep their places for the pixels.
    std::vector<Colour>& sorted = s.sorted;
    sorted = s.colours;
    s.boxes.clear();
    s.boxes.push_back({0, sorted.size()});
    measure(s.boxes.back(), sorted);
    while (s.boxes.size() < colours) {
        std::size_t worst = 0;
        for (std::size_t k = 1; k < s.boxes.size(); ++k) {
            if (s.boxes[k].error > s.boxes[worst].error) {
                worst = k;
            }
        }
        if (s.boxes[worst].error <= least_error_per_pixel * double(pixels)) {
            break;
        }
        Box upper;
        if (!cut(s.boxes[worst], upper, sorted, s.scratch)) {
            s.boxes[worst].error = 0;
            continue;
        }
        s.boxes.push_back(upper);
    }
    // Each box's pixel-weighted mean starts the palette.
    std::vector<std::array<int, 3>>& palette = s.palette;
    palette.clear();
    for (const Box& box : s.boxes) {
        double n = 0, sum[3] = {};
        for (std::size_t i = box.begin; i < box.end; ++i) {
            const double w = sorted[i].count;
            n += w;
            sum[0] += w * sorted[i].r;
            sum[1] += w * sorted[i].g;
            sum[2] += w * sorted[i].b;
        }
        std::array<int, 3> mean{};
        for (int a = 0; a < 3; ++a) {
            mean[std::size_t(a)] = n > 0 ? static_cast<int>(sum[a] / n + 0.5) : 0;
        }
        palette.push_back(mean);
    }
    // K-means rounds over the distinct colours: each palette colour moves to
    // the mean of the colours nearest to it (one that wins none stays).
    std::vector<std::array<double, 4>>& sums = s.sums;
    sums.resize(palette.size());
    for (int round = 0; round < kmeans_rounds; ++round) {
        s.nearest.build(palette);
        std::fill(sums.begin(), sums.end(), std::array<double, 4>{});
        for (const Colour& c : s.colours) {
            auto& sum = sums[s.nearest.find(c.r, c.g, c.b)];
            sum[0] += double(c.count) * c.r;
            sum[1] += double(c.count) * c.g;
            sum[2] += double(c.count) * c.b;
            sum[3] += c.count;
        }
        for (std::size_t k = 0; k < palette.size(); ++k) {
            if (sums[k][3] > 0) {
                for (int a = 0; a < 3; ++a) {
                    palette[k][std::size_t(a)] =
                        static_cast<int>(sums[k][std::size_t(a)] / sums[k][3] + 0.5);
                }
            }
        }
    }
    // Every colour's nearest entry of the final palette, then every pixel's.
    s.nearest.build(palette);
    for (Colour& c : s.colours) {
        c.index = s.nearest.find(c.r, c.g, c.b);
    }
    for (std::size_t i = 0; i < pixels; ++i) {
        indices[i] = s.colours[s.pixel_places[i]].index;
    }
    Palette out{};
    for (std::size_t k = 0; k < palette.size(); ++k) {
        for (std::size_t a = 0; a < 3; ++a) {
            out[k * 3 + a] = static_cast<std::uint8_t>(std::clamp(palette[k][a], 0, 255));
        }
    }
    return out;
}

}  // namespace orvelle_engine::gif
