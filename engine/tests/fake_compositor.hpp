#pragma once
// A compositor for the exports' tests: it records every call and returns
// known pictures instead of drawing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvelle_engine/export.hpp"

namespace fake {

using orvelle_engine::export_::RgbaBytes;

struct FakeCompositor final : orvelle_engine::export_::FrameCompositor {
    struct Call {
        enum Kind { Upload, Clear, Render, Read } kind;
        std::size_t slot = 0;     // Upload, Clear
        std::uint32_t label = 0;  // Upload: the picture's label
    };
    // What a rendered scene looked like.
    struct Rendered {
        float zoom = 0.0f;
        float center_x = 0.0f;
        float center_y = 0.0f;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::optional<std::uint32_t> slot0;  // label of the picture in slot 0
    };

    // The label of an uploaded picture: its first luma byte unless set.
    std::function<std::uint32_t(const orvelle_encode::types::I420&)> label =
        [](const orvelle_encode::types::I420& p) { return p.y.empty() ? 0u : p.y[0]; };
    // The picture read back after render number `n` (from 0): every byte n
    // (mod 256) unless set.
    std::function<RgbaBytes(std::size_t n, const Rendered&)> picture = [](std::size_t n,
                                                                          const Rendered& r) {
        return RgbaBytes(std::size_t{r.width} * r.height * 4, static_cast<std::uint8_t>(n));
    };
    // What `drawn_box` gives (nothing: the whole target, as by default).
    std::optional<orvelle_render::scene::OutputBox> box;
    std::vector<orvelle_render::scene::OutputBox> box_reads;  // every `read_rgba_box_into`
    // Render number `fail_render` (from 0) fails with `fail_text`.
    std::optional<std::size_t> fail_render;
    std::string fail_text = "GPU wait: device lost";

    std::vector<Call> calls;
    std::vector<Rendered> renders;
    std::set<const std::uint8_t*> read_into;  // the storage of every read-back
    std::size_t fresh_reads = 0;              // read-backs into a buffer with no storage
    std::optional<std::uint32_t> slots[4];

    void upload_slot(std::size_t slot, const orvelle_encode::types::I420& p) override {
        const std::uint32_t l = label(p);
        calls.push_back({Call::Upload, slot, l});
        slots[slot] = l;
    }
    void clear_slot(std::size_t slot) override {
        calls.push_back({Call::Clear, slot, 0});
        slots[slot].reset();
    }
    orvelle_engine::export_::Result<void> render(
        const orvelle_render::scene::Scene& scene) override {
        calls.push_back({Call::Render, 0, 0});
        if (fail_render && *fail_render == renders.size())
            return std::unexpected(fail_text);
        renders.push_back({scene.zoom, scene.view_center.x, scene.view_center.y, scene.out_w,
                           scene.out_h, slots[0]});
        return {};
    }
    orvelle_engine::export_::Result<void> read_rgba_into(RgbaBytes& rgba) override {
        calls.push_back({Call::Read, 0, 0});
        if (renders.empty())
            return std::unexpected(std::string("nothing rendered yet"));
        const RgbaBytes drawn = picture(renders.size() - 1, renders.back());
        fresh_reads += rgba.capacity() == 0;
        rgba.assign(drawn.begin(), drawn.end());
        read_into.insert(rgba.data());
        return {};
    }
    std::optional<orvelle_render::scene::OutputBox> drawn_box() const override { return box; }
    // Copies only the box's bytes of the picture (rows of the rendered width).
    orvelle_engine::export_::Result<void> read_rgba_box_into(
        RgbaBytes& rgba, const orvelle_render::scene::OutputBox& b) override {
        box_reads.push_back(b);
        if (renders.empty())
            return std::unexpected(std::string("nothing rendered yet"));
        const RgbaBytes drawn = picture(renders.size() - 1, renders.back());
        rgba.resize(drawn.size());
        const std::size_t row = std::size_t{renders.back().width} * 4;
        for (std::uint32_t y = b.y0; y < b.y1; ++y)
            for (std::size_t k = b.x0 * 4; k < b.x1 * 4; ++k)
                if (y * row + k < drawn.size())
                    rgba[y * row + k] = drawn[y * row + k];
        return {};
    }
};

// Hands a fake owned by the test to code that takes ownership of its
// compositor (an export), so the calls can be read after it has returned.
struct BorrowedCompositor final : orvelle_engine::export_::FrameCompositor {
    explicit BorrowedCompositor(FakeCompositor& f) : fake(f) {}
    void upload_slot(std::size_t slot, const orvelle_encode::types::I420& p) override {
        fake.upload_slot(slot, p);
    }
    void clear_slot(std::size_t slot) override { fake.clear_slot(slot); }
    orvelle_engine::export_::Result<void> render(
        const orvelle_render::scene::Scene& scene) override {
        return fake.render(scene);
    }
    orvelle_engine::export_::Result<void> read_rgba_into(RgbaBytes& rgba) override {
        return fake.read_rgba_into(rgba);
    }

    FakeCompositor& fake;
};

}  // namespace fake
