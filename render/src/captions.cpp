/*
 * Picks the caption that covers the current source time and draws it word by word onto the overlay
 * picture. `caption_state` takes the first caption in list order whose span holds the time and has
 * a word. It works out pop-in and fade-out from the gaps to the neighbouring captions and finds
 * the spoken word. `subtitles` wraps the shown text, places it by the style, and draws a
 * background box and then each word, with the spoken word in the highlight colour. Both functions
 * count words with `words_of` over the same shown text, so the spoken index matches the drawn
 * word.
 */
#include "orvelle_render/captions.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include "orvelle_render/text.hpp"
#include "orvelle_render/wallpapers.hpp"
#include "orvelle_support/utf8.hpp"
#include "overlay_steps.hpp"

namespace orvelle_render::overlay {

namespace utf8 = orvelle_support::utf8;
using orvelle_core::project::Subtitle;
using orvelle_core::project::SubtitleStyle;

std::string to_upper(std::string_view text) {
    // Invalid UTF-8 is made valid before ICU reads it, and the root locale gives a
    // language-neutral case mapping.
    const std::string valid = utf8::to_valid(text);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(valid);
    s.toUpper(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    // Runs of white space only separate words and never yield empty ones, so "  hi  you " gives
    // "hi" and "you". The views point into `text`, which must outlive them.
    std::size_t start = std::string_view::npos;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto d = utf8::decode_one(text.substr(at));
        const bool space = utf8::is_white_space(d.scalar);
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        at += d.length;
    }
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

namespace {

// The spoken word: by the word start times when there is one per word, else
// by each word's share of the characters.
std::optional<std::size_t> active_word(const Subtitle& sub,
                                       const std::vector<std::string_view>& words, double now) {
    if (words.empty())
        return std::nullopt;
    // With one start per word, the spoken word is the highest-numbered word whose start has
    // passed, or none before the first.
    if (sub.word_starts.size() == words.size()) {
        std::optional<std::size_t> active;
        for (std::size_t i = 0; i < words.size(); ++i)
            if (sub.word_starts[i] <= now)
                active = i;
        return active;
    }
    // The floor of 1 keeps a zero-length caption from dividing by zero.
    const double length = std::max(sub.source_end_ms - sub.source_start_ms, 1.0);
    const double f = std::clamp((now - sub.source_start_ms) / length, 0.0, 1.0);
    double total = 0;
    // Each word weighs its characters plus one for the space after it. The spoken word is the
    // first whose running share passes the elapsed fraction: "hi there" weighs 3 and 6 of 9, so at
    // f = 0.4 the share 0.33 does not pass it and word 1 is chosen.
    for (const auto word : words)
        total += static_cast<double>(utf8::count_scalars(word) + 1);
    double running = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        running += static_cast<double>(utf8::count_scalars(words[i]) + 1) / total;
        if (running > f)
            return i;
    }
    return words.size() - 1;
}

}  // namespace

std::optional<CaptionState> caption_state(std::span<const Subtitle> list,
                                          const SubtitleStyle& style, double now) {
    const auto shown = std::find_if(list.begin(), list.end(), [&](const Subtitle& s) {
        return s.source_start_ms <= now && now < s.source_end_ms && !words_of(s.text).empty();
    });
    if (shown == list.end())
        return std::nullopt;
    const Subtitle& sub = *shown;
    const double start = sub.source_start_ms, end = sub.source_end_ms;
    // The closest other captions before and after this one.
    double prev_end = -1e9, next_start = 1e9;
    for (const Subtitle& other : list) {
        if (other.id == sub.id)
            continue;
        // A 1 ms tolerance counts captions that just touch this one as before or after it.
        if (other.source_end_ms <= start + 1)
            prev_end = std::max(prev_end, other.source_end_ms);
        if (other.source_start_ms >= end - 1)
            next_start = std::min(next_start, other.source_start_ms);
    }
    CaptionState state;
    state.index = static_cast<std::size_t>(shown - list.begin());
    state.text = style.uppercase ? to_upper(sub.text) : sub.text;
    // Pop-in happens only after a gap of at least 120 ms. Alpha rises over 140 ms and the scale
    // eases out cubically from 0.92 to 1: 70 ms in gives t = 0.5, alpha 0.5 and scale 0.92 + 0.08
    // × 0.875 = 0.99.
    if (start - prev_end >= 120 && style.pop) {
        const double t = std::clamp((now - start) / 140.0, 0.0, 1.0);
        state.alpha = static_cast<float>(t);
        state.scale = static_cast<float>(0.92 + 0.08 * (1 - std::pow(1 - t, 3)));
    }
    // The fade over the last 110 ms likewise happens only when the next caption is 120 ms or more
    // away, so back-to-back captions switch at full opacity.
    if (next_start - end >= 120)
        state.alpha *= static_cast<float>(std::clamp((end - now) / 110.0, 0.0, 1.0));
    state.active_word = active_word(sub, words_of(state.text), now);
    return state;
}

void subtitles(std::span<const Subtitle> list, const SubtitleStyle& style, const Ctx& ctx,
               LazyPicture& top) {
    const auto state = caption_state(list, style, ctx.geo.source_ms);
    if (!state)
        return;
    const auto heavy = text::Font::at_weight(800);
    // The font is weight 800 when there is one, otherwise the context's regular font; with
    // neither, nothing is drawn.
    const text::Font* font = heavy ? &*heavy : ctx.regular ? &*ctx.regular : nullptr;
    if (!font)
        return;
    const OverlayGeo& g = ctx.geo;
    const float s = ctx.scale * static_cast<float>(style.size > 0 ? style.size : 56.0);
    // The wrap width is the style's share of the output width (0.34 when unset), but never less
    // than four text sizes.
    const float wrap_width =
        std::max(4 * s, g.out_w * static_cast<float>(style.width > 0 ? style.width : 0.34));
    const auto lines = font->wrap(state->text, s, wrap_width);
    const float line_h = 1.16f * s;
    const float block_h = line_h * static_cast<float>(lines.size());
    const float k = state->scale, alpha = state->alpha;
    // Text is laid out around the origin, so this scales it about the block's centre and then
    // moves that centre to mid-width and to the style's fraction of the height.
    const skia::Transform place{k, 0, 0, k, g.out_w / 2, g.out_h * static_cast<float>(style.y)};
    auto faded = [&](skia::Color c) {
        c.a *= alpha;
        return c;
    };

    skia::Pixmap* picture = top.get();
    if (!picture)
        return;
    if (!style.background.empty()) {
        float widest = 0;
        for (const auto& line : lines)
            widest = std::max(widest, font->width(line, s));
        // The box spans the widest line plus 0.45 s on each side and the block plus 0.2 s above
        // and below, with a corner radius of 0.3 s.
        const auto box = skia::round_rect(-widest / 2 - 0.45f * s, -block_h / 2 - 0.2f * s,
                                          widest + 0.9f * s, block_h + 0.4f * s, 0.3f * s);
        if (box)
            text::fill_text_path(*picture, *box, faded(wallpapers::parse_color(style.background)),
                                 std::nullopt, place);
    }
    const skia::Color color =
        wallpapers::parse_color(style.color.empty() ? "#ffffff" : style.color);
    const skia::Color highlight =
        style.highlight.empty() ? color : wallpapers::parse_color(style.highlight);
    std::optional<text::Outline> outline;
    const float outline_w = ctx.scale * static_cast<float>(style.outline_width);
    if (outline_w > 0)
        outline = text::Outline{faded(wallpapers::parse_color(
                                    style.outline_color.empty() ? "#000000" : style.outline_color)),
                                2 * outline_w};
    const text::Metrics m = font->metrics(s);
    const float space = font->advance(U' ', s);
    std::size_t word_index = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto words = words_of(lines[i]);
        std::vector<float> widths;
        float line_w = 0;
        for (const auto word : words) {
            widths.push_back(font->width(word, s));
            line_w += widths.back();
        }
        if (!words.empty())
            line_w += space * static_cast<float>(words.size() - 1);
        float pen = -line_w / 2;
        // Each line's centre is at line_h × (i + 0.5) − block_h / 2, which for two lines is −0.58
        // s and +0.58 s. The baseline is offset from that centre by half of ascent minus descent.
        const float baseline =
            (m.ascent - m.descent) / 2 + line_h * (static_cast<float>(i) + 0.5f) - block_h / 2;
        // `word_index` keeps counting across lines, so it numbers words the way `caption_state`
        // did for the whole text.
        for (std::size_t w = 0; w < words.size(); ++w, ++word_index) {
            const bool active = state->active_word == word_index;
            if (auto path = font->path(words[w], pen, baseline, s))
                text::fill_text_path(*picture, *path, faded(active ? highlight : color), outline,
                                     place);
            pen += widths[w] + space;
        }
    }
}

}  // namespace orvelle_render::overlay
