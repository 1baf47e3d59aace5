/*
 * Loads font files into memory, opens them with FreeType at one pixel per font unit, and turns
 * UTF-8 text into widths, wrapped lines and glyph outline paths scaled to a requested size.
 * fonts() reads the first loadable choice once and shares its bytes with every Font that at_weight
 * builds; at_weight picks the bold file from weight 600 and sets a weight variation axis when the
 * face has one. wrap works from any advance function, and Font::wrap feeds it this font's
 * advances. fill_text_path strokes an optional outline beneath the fill through Cairo.
 */
#include "orvelle_render/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cairo_draw.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_render::text {

namespace utf8 = orvelle_support::utf8;

// ---------------------------------------------------------------- font files

namespace {

// Font files are a few megabytes; anything past this is not one.
constexpr std::size_t max_font_bytes = std::size_t{64} << 20;

std::optional<FontFile> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Reads in 64 KiB chunks and stops at a short read, or as soon as the total passes the
        // limit, so a huge file is never read whole.
        if (n < sizeof chunk || bytes.size() > max_font_bytes)
            break;
    }
    // A directory opens but cannot be read; a read error is no font either.
    if (std::ferror(file.get()) || bytes.empty() || bytes.size() > max_font_bytes)
        return std::nullopt;
    // Shared so every face opened from the file can keep the bytes alive.
    return FontFile{std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), path};
}

}  // namespace

std::span<const FontChoice> default_font_choices() {
    // Tried in order; an empty bold path means the regular file also serves as bold.
    static const FontChoice choices[] = {
        {"/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf", ""},
        {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
         "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
    };
    return choices;
}

Fonts load(std::span<const FontChoice> choices) {
    for (const FontChoice& choice : choices) {
        auto regular = read_file(choice.regular);
        if (!regular)
            continue;
        std::optional<FontFile> bold;
        if (!choice.bold.empty())
            bold = read_file(choice.bold);
        // An unreadable bold file also falls back to the regular one.
        return Fonts{regular, bold ? bold : regular};
    }
    // No readable choice gives empty Fonts, and at_weight then returns nullopt.
    return Fonts{};
}

const Fonts& fonts() {
    // Never destroyed: workers that outlive main may still draw text.
    static const Fonts* loaded = new Fonts(load(default_font_choices()));
    return *loaded;
}

// ---------------------------------------------------------------- wrapping

namespace {

bool is_space_at(std::string_view text, std::size_t at, std::size_t* length) {
    // Reports the byte length of the character at at through length.
    const auto d = utf8::decode_one(text.substr(at));
    *length = d.length;
    return utf8::is_white_space(d.scalar);
}

std::string_view trim_start(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty() && is_space_at(s, 0, &n))
        s.remove_prefix(n);
    return s;
}

std::string trim_end(std::string s) {
    // White space is ASCII or a few multi-byte characters; walk back over
    // whole characters.
    for (;;) {
        std::size_t start = s.size();
        // Steps back over at most three continuation bytes to reach the lead byte of the last
        // character.
        while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80 &&
               s.size() - start < 3)
            --start;
        if (start == 0)
            return s;
        --start;
        std::size_t n = 0;
        // Trimming stops at the first character from the end that is not white space or does not
        // decode to exactly the end. Example: "ab  " loses one space per turn and ends as "ab".
        if (!is_space_at(s, start, &n) || start + n != s.size())
            return s;
        s.resize(start);
    }
}

float width_of(std::string_view s, const AdvanceFn& advance) {
    float w = 0.0f;
    while (!s.empty()) {
        const auto d = utf8::decode_one(s);
        w += advance(d.scalar);
        s.remove_prefix(d.length);
    }
    return w;
}

}  // namespace

// Each newline-separated paragraph gives at least one line, so an empty paragraph or a trailing
// newline gives an empty line. Runs are added while they fit; a word wider than max_width is never
// split and takes a line of its own. Example with advance 1 and max 4: "aa bb" gives "aa " (3),
// then "bb" would make 5, so the lines are "aa" and "bb".
std::vector<std::string> wrap(std::string_view text, float max_width, const AdvanceFn& advance) {
    std::vector<std::string> lines;
    for (;;) {
        const std::size_t end = text.find('\n');
        const std::string_view paragraph = text.substr(0, end);
        std::string current;
        float current_width = 0.0f;
        std::size_t at = 0;
        while (at < paragraph.size()) {
            // One maximal run of white space or of other characters.
            std::size_t n = 0;
            const bool space = is_space_at(paragraph, at, &n);
            std::size_t stop = at + n;
            while (stop < paragraph.size() && is_space_at(paragraph, stop, &n) == space)
                stop += n;
            const std::string_view piece = paragraph.substr(at, stop - at);
            at = stop;
            const float piece_width = width_of(piece, advance);
            if (current.empty()) {
                current = piece;
                current_width = piece_width;
            } else if (current_width + piece_width <= max_width) {
                current += piece;
                current_width += piece_width;
            } else {
                lines.push_back(trim_end(std::move(current)));
                // Leading white space of the next line is dropped; if the overflowing piece was
                // all spaces, current becomes empty and the next word starts the line.
                current = trim_start(piece);
                current_width = width_of(current, advance);
            }
        }
        lines.push_back(trim_end(std::move(current)));
        if (end == std::string_view::npos)
            return lines;
        text.remove_prefix(end + 1);
    }
}

// ---------------------------------------------------------------- faces

struct Font::Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // FreeType reads them in place
    std::string file;
    std::optional<float> weight;
    // Replaced by the face's own value once it opens.
    float units_per_em = 1000.0f;

    // The face is released before the library it came from.
    ~Face() {
        if (face)
            FT_Done_Face(face);
        if (library)
            FT_Done_FreeType(library);
    }
};

Font::Font(std::unique_ptr<Face> face) : face_(std::move(face)) {}
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

std::optional<Font> Font::at_weight(float weight) {
    return at_weight(fonts(), weight);
}

std::optional<Font> Font::at_weight(const Fonts& fonts, float weight) {
    // NaN means 400; other weights are clamped to 100..900.
    const float w = std::isnan(weight) ? 400.0f : std::clamp(weight, 100.0f, 900.0f);
    const std::optional<FontFile>& entry = w >= 600.0f && fonts.bold ? fonts.bold : fonts.regular;
    if (!entry)
        return std::nullopt;
    auto f = std::make_unique<Face>();
    f->bytes = entry->bytes;
    f->file = entry->path;
    // Each Font gets its own FreeType library. On any failure the unique_ptr frees whatever was
    // made.
    if (FT_Init_FreeType(&f->library) != 0 ||
        FT_New_Memory_Face(f->library, f->bytes->data(), static_cast<FT_Long>(f->bytes->size()), 0,
                           &f->face) != 0 ||
        !FT_IS_SCALABLE(f->face) || f->face->units_per_EM == 0)
        return std::nullopt;
    f->units_per_em = f->face->units_per_EM;
    // One pixel per font unit: outlines and advances come out in font units
    // with the variation applied, and each caller scales them to its size.
    if (FT_Set_Char_Size(f->face, 0, static_cast<FT_F26Dot6>(f->face->units_per_EM) * 64, 72, 72))
        return std::nullopt;
    FT_MM_Var* mm = nullptr;
    if (FT_HAS_MULTIPLE_MASTERS(f->face) && FT_Get_MM_Var(f->face, &mm) == 0) {
        std::vector<FT_Fixed> coords(mm->num_axis);
        for (FT_UInt i = 0; i < mm->num_axis; ++i) {
            const FT_Var_Axis& axis = mm->axis[i];
            coords[i] = axis.def;
            // Only the weight axis moves; every other axis keeps its default. Design coordinates
            // are 16.16, so weight 650 on a 100..900 axis becomes 650 x 65536.
            if (axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
                const float lo = static_cast<float>(axis.minimum) / 65536.0f;
                const float hi = static_cast<float>(axis.maximum) / 65536.0f;
                const float v = std::clamp(w, std::min(lo, hi), std::max(lo, hi));
                coords[i] = static_cast<FT_Fixed>(std::lround(v * 65536.0f));
                f->weight = v;
            }
        }
        // Without a weight axis the face stays at its defaults and weight_axis returns nullopt.
        if (f->weight)
            FT_Set_Var_Design_Coordinates(f->face, mm->num_axis, coords.data());
        FT_Done_MM_Var(f->library, mm);
    }
    return Font(std::move(f));
}

namespace {

// The glyph of a character, else of "?", else 0 (none).
FT_UInt glyph_of(FT_Face face, char32_t c) {
    if (FT_UInt g = FT_Get_Char_Index(face, c))
        return g;
    return FT_Get_Char_Index(face, '?');
}

// No hinting or bitmaps, so outlines and advances stay true to the font units.
constexpr FT_Int32 load_flags = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// Receives a glyph outline (26.6 font units, y up) into a path at the pen.
struct Pen {
    skia::Path* path;
    float x, y, scale;
    bool open = false;

    skia::Point at(const FT_Vector* v) const {
        // Outline y points up and path y points down, so y is subtracted from the baseline.
        return {x + static_cast<float>(v->x) * scale, y - static_cast<float>(v->y) * scale};
    }
};

// Each new contour closes the previous one; returning 0 lets FreeType go on.
int pen_move(const FT_Vector* to, void* user) {
    auto* pen = static_cast<Pen*>(user);
    if (pen->open)
        pen->path->close();
    const auto p = pen->at(to);
    pen->path->move_to(p.x, p.y);
    pen->open = true;
    return 0;
}

int pen_line(const FT_Vector* to, void* user) {
    auto* pen = static_cast<Pen*>(user);
    const auto p = pen->at(to);
    pen->path->line_to(p.x, p.y);
    return 0;
}

// FreeType's conic segments are quadratics, so quad_to takes them as they are.
int pen_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* pen = static_cast<Pen*>(user);
    const auto c = pen->at(control);
    const auto p = pen->at(to);
    pen->path->quad_to(c.x, c.y, p.x, p.y);
    return 0;
}

int pen_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
    auto* pen = static_cast<Pen*>(user);
    const auto a = pen->at(c1);
    const auto b = pen->at(c2);
    const auto p = pen->at(to);
    pen->path->cubic_to(a.x, a.y, b.x, b.y, p.x, p.y);
    return 0;
}

}  // namespace

float Font::advance(char32_t c, float size) const {
    const FT_UInt g = glyph_of(face_->face, c);
    FT_Fixed units = 0;  // 16.16 pixels, here font units, unrounded
    // A missing glyph or a failed lookup counts as half the size.
    if (g == 0 || FT_Get_Advance(face_->face, g, load_flags, &units) != 0)
        return size * 0.5f;
    // Example: a 1229-unit advance in a 2048-unit em at size 20 gives about 12.0.
    return static_cast<float>(units) / 65536.0f * size / face_->units_per_em;
}

Metrics Font::metrics(float size) const {
    const float scale = size / face_->units_per_em;
    // FreeType's descender is negative, so negating it gives a positive descent.
    return {static_cast<float>(face_->face->ascender) * scale,
            -static_cast<float>(face_->face->descender) * scale};
}

float Font::width(std::string_view text, float size) const {
    return width_of(text, [&](char32_t c) { return advance(c, size); });
}

std::vector<std::string> Font::wrap(std::string_view text, float size, float max_width) const {
    return text::wrap(text, max_width, [&](char32_t c) { return advance(c, size); });
}

std::optional<skia::Path> Font::path(std::string_view text, float x, float baseline,
                                     float size) const {
    skia::Path path;
    const FT_Outline_Funcs funcs{pen_move, pen_line, pen_conic, pen_cubic, 0, 0};
    // The extra / 64 turns 26.6 outline coordinates into font units before scaling.
    const float scale = size / face_->units_per_em / 64.0f;
    while (!text.empty()) {
        const auto d = utf8::decode_one(text);
        text.remove_prefix(d.length);
        const FT_UInt g = glyph_of(face_->face, d.scalar);
        // Characters with no outline still move the pen by their advance.
        if (g != 0 && FT_Load_Glyph(face_->face, g, load_flags) == 0 &&
            face_->face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            Pen pen{&path, x, baseline, scale};
            FT_Outline_Decompose(&face_->face->glyph->outline, &funcs, &pen);
            // Closes the glyph's last contour, which pen_move never reaches.
            if (pen.open)
                path.close();
        }
        x += advance(d.scalar, size);
    }
    // Text that draws no outline, such as only spaces, gives nullopt.
    if (path.empty())
        return std::nullopt;
    return path;
}

std::optional<float> Font::weight_axis() const {
    return face_->weight;
}

const std::string& Font::file() const {
    return face_->file;
}

// ---------------------------------------------------------------- drawing

void fill_text_path(skia::Pixmap& picture, const skia::Path& path, skia::Color fill,
                    const std::optional<Outline>& outline, const skia::Transform& transform) {
    auto cr = detail::context(picture.surface());
    if (!cr || path.empty())
        return;
    cairo_matrix_t m;
    // Cairo's order is xx, yx, xy, yy, so x' = sx x + kx y + tx and y' = ky x + sy y + ty.
    cairo_matrix_init(&m, transform.sx, transform.ky, transform.kx, transform.sy, transform.tx,
                      transform.ty);
    cairo_set_matrix(cr.get(), &m);
    // The outline is stroked first so the fill covers its inner half; a non-finite width skips it.
    if (outline && std::isfinite(outline->width)) {
        detail::add_path(cr.get(), path);
        detail::set_round_stroke(cr.get(), outline->width);
        cairo_set_miter_limit(cr.get(), 2.0);
        // The outer half of the outline shows; a quarter-pixel flattening
        // of its curves cannot be told from Cairo's default tenth and
        // halves the cost of stroking glyphs.
        cairo_set_tolerance(cr.get(), 0.25);
        detail::set_paint(cr.get(), skia::paint(outline->color));
        cairo_stroke(cr.get());
        // The fill flattens at Cairo's usual precision again.
        cairo_set_tolerance(cr.get(), 0.1);
    }
    // The stroke consumed the path, so it is added again for the fill.
    detail::add_path(cr.get(), path);
    detail::set_paint(cr.get(), skia::paint(fill));
    cairo_fill(cr.get());
}

}  // namespace orvelle_render::text
