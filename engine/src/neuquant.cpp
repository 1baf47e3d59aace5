// The NeuQuant colour quantiser: a one-dimensional self-organising map of 256
// colours with a "conscience" that keeps every colour in use, trained on a
// stepped sample of one picture, then a green-sorted index for the nearest
// colour search.
//
// Fixed point: network colours carry 4 fraction bits, the learning rate 10,
// the neighbourhood radius 6 and the neighbourhood weights 8; the win
// frequencies and biases are fractions of 1 << 16.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "orvelle_engine/gif.hpp"

namespace orvelle_engine::gif {

namespace {

constexpr int net_size = static_cast<int>(NeuQuant::colours);
constexpr int cycles = 100;  // rounds over which the learning rate and radius shrink

constexpr int colour_shift = 4;  // fraction bits of a network colour
constexpr int rate_shift = 10;   // fraction bits of the learning rate
constexpr int rate_one = 1 << rate_shift;

constexpr int radius_shift = 6;               // fraction bits of the radius
constexpr int initial_radius = net_size / 8;  // neurons on each side
constexpr int radius_decrease = 30;           // 1/30 less each round
constexpr int weight_shift = 8;               // fraction bits of the neighbourhood weights
constexpr int neighbour_one = 1 << (rate_shift + weight_shift);

constexpr int share_shift = 16;  // fraction bits of frequencies and biases
constexpr int share_one = 1 << share_shift;
constexpr int beta_shift = 10;  // frequencies follow the wins with weight 1/1024
constexpr int beta = share_one >> beta_shift;
constexpr int gamma_shift = 10;  // bias = 1024 x (1/net_size - frequency)
constexpr int beta_gamma = share_one << (gamma_shift - beta_shift);
// From a bias to the scale of a colour distance.
constexpr int bias_to_distance = share_shift - colour_shift;

// Steps through the picture, in pixels: a prime that does not divide the
// pixel count, so the sample spreads over the whole picture.
constexpr int step_primes[] = {499, 491, 487, 503};

// Four lanes of int through the compiler's vector extension (an SSE2
// register on x86-64, NEON on ARM, plain code elsewhere).
using Lanes = int __attribute__((vector_size(16)));
constexpr int lanes = 4;

Lanes splat(int v) {
    return Lanes{v, v, v, v};
}

Lanes load(const int* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(int* p, Lanes v) {
    std::memcpy(p, &v, sizeof v);
}

Lanes absolute(Lanes v) {
    return v < 0 ? -v : v;
}

// The smallest value seen in each lane and the index it was seen at (the
// first of equals).
struct LaneMin {
    Lanes value = splat(std::numeric_limits<int>::max());
    Lanes index = splat(0);

    void add(Lanes v, Lanes i) {
        const Lanes smaller = v < value;
        value = smaller ? v : value;
        index = smaller ? i : index;
    }
};

// The index of the smallest value of both, the lowest index of equals.
int first_smallest(const LaneMin& a, const LaneMin& b) {
    int best_value = a.value[0];
    int best_index = a.index[0];
    for (const LaneMin* m : {&a, &b}) {
        for (int l = 0; l < lanes; ++l) {
            if (m->value[l] < best_value ||
                (m->value[l] == best_value && m->index[l] < best_index)) {
                best_value = m->value[l];
                best_index = m->index[l];
            }
        }
    }
    return best_index;
}

struct Network {
    // Colours (R, G, B), 4 fraction bits.
    std::array<int, net_size> r{}, g{}, b{};
    // How often each neuron won lately, and the handicap that follows.
    std::array<int, net_size> freq{}, bias{};
    // Neighbourhood pull by distance from the winner, rate and weight bits.
    std::array<int, initial_radius + 1> pull{};

    Network() {
        for (int i = 0; i < net_size; ++i) {
            const int grey = (i << (colour_shift + 8)) / net_size;
            r[i] = g[i] = b[i] = grey;
            freq[i] = share_one / net_size;
        }
    }

    // Distances from the pixel to neurons i .. i + 3, before and after their
    // handicap; their frequencies decay.
    void score(int i, Lanes pr, Lanes pg, Lanes pb, Lanes index, LaneMin& nearest,
               LaneMin& handicapped) {
        const auto k = static_cast<std::size_t>(i);
        const Lanes d =
            absolute(load(&r[k]) - pr) + absolute(load(&g[k]) - pg) + absolute(load(&b[k]) - pb);
        const Lanes bi = load(&bias[k]);
        const Lanes f = load(&freq[k]);
        const Lanes decay = f >> beta_shift;
        store(&freq[k], f - decay);
        store(&bias[k], bi + (decay << gamma_shift));
        nearest.add(d, index);
        handicapped.add(d - (bi >> bias_to_distance), index);
    }

    // The neuron that learns from the pixel (red, green, blue; 4 fraction
    // bits): the nearest once each is handicapped by its recent wins (the
    // first of equals). Every frequency decays and the nearest neuron's grows.
    // Two blocks of four neurons at a time, each with minimums of its own, so
    // the two chains of comparisons overlap.
    int contest(int red, int green, int blue) {
        const Lanes pr = splat(red), pg = splat(green), pb = splat(blue);
        LaneMin nearest[2], handicapped[2];
        Lanes index{0, 1, 2, 3};
        for (int i = 0; i < net_size; i += 2 * lanes) {
            score(i, pr, pg, pb, index, nearest[0], handicapped[0]);
            score(i + lanes, pr, pg, pb, index + lanes, nearest[1], handicapped[1]);
            index += 2 * lanes;
        }
        const auto winner = static_cast<std::size_t>(first_smallest(nearest[0], nearest[1]));
        freq[winner] += beta;
        bias[winner] -= beta_gamma;
        return first_smallest(handicapped[0], handicapped[1]);
    }

    // Moves neuron i towards the pixel by rate / rate_one.
    void pull_one(int i, int rate, int red, int green, int blue) {
        r[i] -= (rate * (r[i] - red)) / rate_one;
        g[i] -= (rate * (g[i] - green)) / rate_one;
        b[i] -= (rate * (b[i] - blue)) / rate_one;
    }

    // Moves the neighbours within `radius` of neuron i towards the pixel,
    // less the further they are.
    void pull_neighbours(int i, int radius, int red, int green, int blue) {
        const int low = std::max(i - radius, -1);
        const int high = std::min(i + radius, net_size);
        for (int k = 1; i + k < high || i - k > low; ++k) {
            const int weight = pull[static_cast<std::size_t>(k)];
            for (const int j : {i + k, i - k}) {
                if (j < high && j > low) {
                    r[j] -= (weight * (r[j] - red)) / neighbour_one;
                    g[j] -= (weight * (g[j] - green)) / neighbour_one;
                    b[j] -= (weight * (b[j] - blue)) / neighbour_one;
                }
            }
        }
    }

    void set_pull(int rate, int radius) {
        const int rr = radius * radius;
        for (int k = 0; k < radius; ++k) {
            pull[static_cast<std::size_t>(k)] = rate * (((rr - k * k) << weight_shift) / rr);
        }
    }
};

std::uint8_t to_byte(int value) {
    return static_cast<std::uint8_t>(
        std::clamp((value + (1 << (colour_shift - 1))) >> colour_shift, 0, 255));
}

}  // namespace

NeuQuant::NeuQuant(std::span<const std::uint8_t> rgba, int sample_factor) {
    auto net = std::make_unique<Network>();
    const std::size_t pixels = rgba.size() / 4;
    int factor = std::clamp(sample_factor, 1, 30);
    std::size_t step = 0;
    for (const int prime : step_primes) {
        step = static_cast<std::size_t>(prime);
        if (pixels % step != 0) {
            break;
        }
    }
    if (pixels < static_cast<std::size_t>(step_primes[3])) {
        // Too small to step through: every pixel in order.
        factor = 1;
        step = 1;
    }
    const int rate_decrease = 30 + (factor - 1) / 3;
    const std::size_t samples = pixels / static_cast<std::size_t>(factor);
    const std::size_t round_length = std::max<std::size_t>(samples / cycles, 1);

    int rate = rate_one;
    int radius_fixed = initial_radius << radius_shift;
    int radius = initial_radius;
    net->set_pull(rate, radius);
    std::size_t position = 0;
    for (std::size_t n = 0; n < samples;) {
        const std::uint8_t* p = rgba.data() + position * 4;
        const int red = p[0] << colour_shift;
        const int green = p[1] << colour_shift;
        const int blue = p[2] << colour_shift;
        const int winner = net->contest(red, green, blue);
        net->pull_one(winner, rate, red, green, blue);
        if (radius > 0) {
            net->pull_neighbours(winner, radius, red, green, blue);
        }
        position += step;
        if (position >= pixels) {
            position -= pixels;
        }
        ++n;
        if (n % round_length == 0) {
            rate -= rate / rate_decrease;
            radius_fixed -= radius_fixed / radius_decrease;
            radius = radius_fixed >> radius_shift;
            if (radius <= 1) {
                radius = 0;
            }
            net->set_pull(rate, radius);
        }
    }
    for (std::size_t i = 0; i < colours; ++i) {
        palette_[i * 3] = to_byte(net->r[i]);
        palette_[i * 3 + 1] = to_byte(net->g[i]);
        palette_[i * 3 + 2] = to_byte(net->b[i]);
    }
    build_index();
}

void NeuQuant::build_index() {
    std::array<std::uint8_t, colours> order{};
    for (std::size_t i = 0; i < colours; ++i) {
        order[i] = static_cast<std::uint8_t>(i);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::uint8_t x, std::uint8_t y) {
        return palette_[x * 3u + 1] < palette_[y * 3u + 1];
    });
    for (std::size_t k = 0; k < colours; ++k) {
        by_green_index_[k] = order[k];
        for (std::size_t c = 0; c < 3; ++c) {
            by_green_[k * 3 + c] = palette_[order[k] * 3u + c];
        }
    }
    std::size_t k = 0;
    for (std::size_t green = 0; green < 256; ++green) {
        while (k < colours && by_green_[k * 3 + 1] < green) {
            ++k;
        }
        green_start_[green] = static_cast<std::uint16_t>(k);
    }
}

std::uint8_t NeuQuant::index_of(std::uint8_t r, std::uint8_t g, std::uint8_t b) const noexcept {
    // Outwards from the first colour with at least this green, in both
    // directions, until the green difference alone is no nearer than the best.
    const int start = green_start_[g];
    int best = 1 << 30;
    int best_k = 0;
    const auto try_entry = [&](int k) {
        const std::uint8_t* c = by_green_.data() + k * 3;
        const int dg = c[1] - g;
        if (dg * dg >= best) {
            return false;
        }
        const int dr = c[0] - r;
        const int db = c[2] - b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < best) {
            best = d;
            best_k = k;
        }
        return true;
    };
    int up = start;
    int down = start - 1;
    while (up < net_size || down >= 0) {
        if (up < net_size && !try_entry(up++)) {
            up = net_size;
        }
        if (down >= 0 && !try_entry(down--)) {
            down = -1;
        }
    }
    return by_green_index_[static_cast<std::size_t>(best_k)];
}

void NeuQuant::map(std::span<const std::uint8_t> rgba, std::span<std::uint8_t> indices) const {
    const std::size_t count = std::min(rgba.size() / 4, indices.size());
    // Screen pictures repeat colours: runs of one colour, and a small cache
    // of recent colours keyed by a hash of the colour.
    constexpr std::size_t cache_bits = 12;
    std::vector<std::uint32_t> cache_key(std::size_t{1} << cache_bits, 0);
    std::vector<std::uint8_t> cache_index(std::size_t{1} << cache_bits, 0);
    std::uint32_t last_key = 0;  // colour + 1 << 24, so 0 is never a colour
    std::uint8_t last_index = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = rgba.data() + i * 4;
        const std::uint32_t key = (std::uint32_t{1} << 24) | (std::uint32_t{p[0]} << 16) |
                                  (std::uint32_t{p[1]} << 8) | p[2];
        if (key != last_key) {
            const std::size_t slot = ((key * 2654435761u) >> (32 - cache_bits));
            if (cache_key[slot] != key) {
                cache_key[slot] = key;
                cache_index[slot] = index_of(p[0], p[1], p[2]);
            }
            last_key = key;
            last_index = cache_index[slot];
        }
        indices[i] = last_index;
    }
}

}  // namespace orvelle_engine::gif
