#version 300 es
// The frame stage ("fs"): background, shadow and device frame behind the
// screen; the recording through the view mapping with its dissolve, blur and
// pixelate regions and content layer; the pointer's halo, the click effects
// and the pointer itself.
//COMMON//

#if ORV_REC == 1
// The recording as sampled, kept for frames that show the same pictures
// through the same mapping (10 bits a channel).
layout(location = 1) out vec4 out_rec;
#endif

// ---------------------------------------------------------------- recording

// Luma, Cb and Cr in levels (0..255) to RGB.
vec3 levels_to_rgb(float y, float cb, float cr) {
    float yy = (y - 16.0) / 219.0;
    float pb = (cb - 128.0) / 224.0;
    float pr = (cr - 128.0) / 224.0;
    return clamp(vec3(yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb), 0.0,
                 1.0);
}

vec3 yuv_to_rgb(float y, float cb, float cr) {
    return levels_to_rgb(y * 255.0, cb * 255.0, cr * 255.0);
}

vec3 plane_sample(sampler2D ty, sampler2D tuv, vec2 uv) {
    vec2 c = textureLod(tuv, uv, 0.0).rg;
    return yuv_to_rgb(textureLod(ty, uv, 0.0).r, c.r, c.g);
}

int box_taps(vec2 f) {
    return int(clamp(ceil(max(f.x, f.y)), 1.0, 4.0));
}

#if ORV_PACKED
// The screen pictures' planes once more, packed for box_fetch_2: a texel x
// of quads_y holds the luma of texels x .. x + 3 of its row, one of pairs_uv
// Cb, Cr of texels x and x + 1 (the row's last texel repeated past its end).
uniform sampler2D quads_y0;
uniform sampler2D pairs_uv0;
uniform sampler2D quads_y1;
uniform sampler2D pairs_uv1;

// Where a linear tap at texture coordinate u falls along an axis of `size`
// texels, as llvmpipe's sampler works it out for an 8-bit texture (other
// drivers' filters come within a level of it): the position in 1/256 of a
// texel, rounded; x the first of the two texels it mixes, y the weight of
// the second, a multiple of 1/256.
vec2 filter_position(float u, float size) {
    float s = roundEven(u * size * 256.0) - 128.0;
    float i = floor(s * (1.0 / 256.0));
    return vec2(i, (s - i * 256.0) * (1.0 / 256.0));
}

// a + (b - a) w in whole levels, as that sampler mixes two texels or two
// mixes: rounded to the nearest level, halves up.
vec2 mix_levels(vec2 a, vec2 b, vec2 w) {
    return a + floor((b - a) * w + 0.501953125);
}
vec3 mix_levels(vec3 a, vec3 b, vec3 w) {
    return a + floor((b - a) * w + 0.501953125);
}
vec4 mix_levels(vec4 a, vec4 b, vec4 w) {
    return a + floor((b - a) * w + 0.501953125);
}

// Texel (x, y) of a packed plane in levels, clamped to the plane.
vec4 packed_levels(sampler2D plane, vec2 last, float x, float y) {
    return texelFetch(plane, ivec2(clamp(vec2(x, y), vec2(0.0), last)), 0) * 255.0;
}

// Where the four taps of box_fetch_2 fall on a plane of `size` texels: the
// first texel each way of the 3 x 3 they reach; the weights of the second
// texel of the left and right taps (wx), of the upper and lower ones (wy);
// whether the right and lower taps start one texel further on (next).
struct TapGrid {
    vec2 first, wx, wy;
    bvec2 next;
};

TapGrid tap_grid(vec2 uv, vec2 d, vec2 size) {
    // As box_fetch places them.
    float inv = 1.0 / 2.0;
    vec2 ua = uv + ((0.0 + 0.5) * inv - 0.5) * d, ub = uv + ((1.0 + 0.5) * inv - 0.5) * d;
    vec2 xa = filter_position(ua.x, size.x), xb = filter_position(ub.x, size.x);
    vec2 ya = filter_position(ua.y, size.y), yb = filter_position(ub.y, size.y);
    return TapGrid(vec2(xa.x, ya.x), vec2(xa.y, xb.y), vec2(ya.y, yb.y),
                   bvec2(xb.x > xa.x, yb.x > ya.x));
}

// One row of the luma grid from one fetch of quads_y: its texels mixed for
// the left (x) and the right tap (y).
vec2 luma_row(sampler2D quads, vec2 last, TapGrid g, float row) {
    vec4 q = packed_levels(quads, last, g.first.x, g.first.y + row);
    // Left of the picture: its first texel, repeated.
    if (g.first.x < 0.0) q = q.xxyz;
    return mix_levels(vec2(q.x, g.next.x ? q.y : q.x), vec2(q.y, g.next.x ? q.z : q.y), g.wx);
}

// One row of the chroma grid from two fetches of pairs_uv: Cb, Cr mixed for
// the left (xy) and the right tap (zw).
vec4 chroma_row(sampler2D pairs, vec2 last, TapGrid g, float row) {
    vec4 p = packed_levels(pairs, last, g.first.x, g.first.y + row);
    vec2 c2 = packed_levels(pairs, last, g.first.x + 2.0, g.first.y + row).xy;
    if (g.first.x < 0.0) {
        c2 = p.zw;
        p = p.xyxy;
    }
    return mix_levels(vec4(p.xy, g.next.x ? p.zw : p.xy), vec4(p.zw, g.next.x ? c2 : p.zw),
                      g.wx.xxyy);
}

// box_fetch over 2 x 2 taps (a footprint of at most two source pixels each
// way, on planes no larger than the source) from the 3 x 3 texels of each
// plane that the taps reach: each tap mixes the same texels with the same
// weights as the sampler, so it is what its textureLod gives, and is
// converted on its own as there. 9 texel fetches instead of 8 filtered taps,
// which cost llvmpipe about a third less.
vec3 box_fetch_2(sampler2D quads, sampler2D pairs, vec2 uv, vec2 f) {
    vec2 d = f / SRC_SIZE;
    vec2 size = vec2(textureSize(quads, 0));
    TapGrid g = tap_grid(uv, d, size);
    vec2 y0 = luma_row(quads, size - 1.0, g, 0.0);
    vec2 y1 = luma_row(quads, size - 1.0, g, 1.0);
    vec2 y2 = luma_row(quads, size - 1.0, g, 2.0);
    // Upper taps (left, right), lower taps.
    vec2 yu = mix_levels(y0, y1, g.wy.xx);
    vec2 yl = g.next.y ? mix_levels(y1, y2, g.wy.yy) : mix_levels(y0, y1, g.wy.yy);
    vec2 csize = vec2(textureSize(pairs, 0));
    TapGrid h = tap_grid(uv, d, csize);
    vec4 c0 = chroma_row(pairs, csize - 1.0, h, 0.0);
    vec4 c1 = chroma_row(pairs, csize - 1.0, h, 1.0);
    vec4 c2 = chroma_row(pairs, csize - 1.0, h, 2.0);
    vec4 cu = mix_levels(c0, c1, h.wy.xxxx);
    vec4 cl = h.next.y ? mix_levels(c1, c2, h.wy.yyyy) : mix_levels(c0, c1, h.wy.yyyy);
    return (levels_to_rgb(yu.x, cu.x, cu.y) + levels_to_rgb(yu.y, cu.z, cu.w) +
            levels_to_rgb(yl.x, cl.x, cl.y) + levels_to_rgb(yl.y, cl.z, cl.w)) *
           0.25;
}

// Where the three taps of box_fetch_3 along one axis fall on a plane of
// `size` texels (tap i at u + o[i] d): the first texel of the first tap in
// `first`, each tap's first texel from there in k (0 .. 2) and the weight of
// its second texel in w.
void three_taps(float u, float d, float size, out float first, out vec3 k, out vec3 w) {
    // As box_fetch places them.
    float inv = 1.0 / 3.0;
    vec2 t0 = filter_position(u + ((0.0 + 0.5) * inv - 0.5) * d, size);
    vec2 t1 = filter_position(u + ((1.0 + 0.5) * inv - 0.5) * d, size);
    vec2 t2 = filter_position(u + ((2.0 + 0.5) * inv - 0.5) * d, size);
    first = t0.x;
    k = vec3(0.0, t1.x - t0.x, t2.x - t0.x);
    w = vec3(t0.y, t1.y, t2.y);
}

// From three values of a row or column of the grid, the first and second
// texel of each of the three taps that start k texels on.
vec3 pick(vec3 k, float v0, float v1, float v2) {
    return mix(mix(vec3(v0), vec3(v1), greaterThan(k, vec3(0.5))), vec3(v2),
               greaterThan(k, vec3(1.5)));
}

// box_fetch over 3 x 3 taps (a footprint of at most three source pixels each
// way, on planes no larger than the source), as box_fetch_2 does it: the
// taps reach 4 x 4 luma texels (a packed texel a row) and 3 x 3 chroma
// texels. 10 texel fetches instead of 18 filtered taps.
vec3 box_fetch_3(sampler2D quads, sampler2D pairs, vec2 uv, vec2 f) {
    vec2 d = f / SRC_SIZE;
    vec2 size = vec2(textureSize(quads, 0));
    vec2 first;
    vec3 kx, ky, wx, wy;
    three_taps(uv.x, d.x, size.x, first.x, kx, wx);
    three_taps(uv.y, d.y, size.y, first.y, ky, wy);
    // Each row of the grid mixed for the three tap columns.
    vec3 h[4];
    for (int r = 0; r < 4; ++r) {
        vec4 q = packed_levels(quads, size - 1.0, first.x, first.y + float(r));
        // Left of the picture: its first texel, repeated.
        if (first.x < 0.0) q = first.x < -1.5 ? q.xxxy : q.xxyz;
        h[r] = mix_levels(pick(kx, q.x, q.y, q.z), pick(kx, q.y, q.z, q.w), wx);
    }
    vec2 csize = vec2(textureSize(pairs, 0));
    vec2 cfirst;
    vec3 ckx, cky, cwx, cwy;
    three_taps(uv.x, d.x, csize.x, cfirst.x, ckx, cwx);
    three_taps(uv.y, d.y, csize.y, cfirst.y, cky, cwy);
    vec3 cb[3], cr[3];
    for (int r = 0; r < 3; ++r) {
        vec4 p = packed_levels(pairs, csize - 1.0, cfirst.x, cfirst.y + float(r));
        vec2 c2 = packed_levels(pairs, csize - 1.0, cfirst.x + 2.0, cfirst.y + float(r)).xy;
        if (cfirst.x < 0.0) {
            c2 = p.zw;
            p = p.xyxy;
        }
        cb[r] = mix_levels(pick(ckx, p.x, p.z, c2.x), pick(ckx, p.z, c2.x, c2.x), cwx);
        cr[r] = mix_levels(pick(ckx, p.y, p.w, c2.y), pick(ckx, p.w, c2.y, c2.y), cwx);
    }
    float inv = 1.0 / 3.0;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 3; ++j) {
        // The rows tap row j mixes.
        vec3 y0 = ky[j] > 1.5 ? h[2] : ky[j] > 0.5 ? h[1] : h[0];
        vec3 y1 = ky[j] > 1.5 ? h[3] : ky[j] > 0.5 ? h[2] : h[1];
        vec3 y = mix_levels(y0, y1, vec3(wy[j]));
        bool down = cky[j] > 0.5;
        vec3 b = mix_levels(down ? cb[1] : cb[0], down ? cb[2] : cb[1], vec3(cwy[j]));
        vec3 r = mix_levels(down ? cr[1] : cr[0], down ? cr[2] : cr[1], vec3(cwy[j]));
        for (int i = 0; i < 3; ++i) sum += levels_to_rgb(y[i], b[i], r[i]);
    }
    return sum * (inv * inv);
}
#endif

// A source picture at uv with an output pixel's footprint f (source pixels),
// averaged over n x n taps, so a picture shown smaller than it is does not
// shimmer.
vec3 box_fetch(sampler2D ty, sampler2D tuv, vec2 uv, vec2 f, int n) {
    if (n == 1) return plane_sample(ty, tuv, uv);
    vec2 step = f / SRC_SIZE;
    float inv = 1.0 / float(n);
    vec3 sum = vec3(0.0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            sum += plane_sample(ty, tuv, uv + ((vec2(i, j) + 0.5) * inv - 0.5) * step);
    return sum * (inv * inv);
}

// The recording (with the dissolve's other clip) at a source position over
// n x n taps; black outside the source.
vec3 recording_at(vec2 suv, vec2 footprint, int n) {
    if (any(lessThan(suv, vec2(0.0))) || any(greaterThan(suv, vec2(1.0)))) return vec3(0.0);
    vec3 col = box_fetch(plane_y0, plane_uv0, suv, footprint, n);
#if ORV_DISSOLVE
    if (DISSOLVE > 0.003)
        col = mix(col, box_fetch(plane_y1, plane_uv1, suv, footprint, n), DISSOLVE);
#endif
    return col;
}

#if (ORV_TAPS == 2 || ORV_TAPS == 3) && ORV_PACKED
#if ORV_TAPS == 2
#define BOX_FETCH_PACKED box_fetch_2
#else
#define BOX_FETCH_PACKED box_fetch_3
#endif
// recording_at over 2 x 2 or 3 x 3 taps, from the packed planes.
vec3 recording_packed(vec2 suv, vec2 footprint) {
    if (any(lessThan(suv, vec2(0.0))) || any(greaterThan(suv, vec2(1.0)))) return vec3(0.0);
    vec3 col = BOX_FETCH_PACKED(quads_y0, pairs_uv0, suv, footprint);
#if ORV_DISSOLVE
    if (DISSOLVE > 0.003)
        col = mix(col, BOX_FETCH_PACKED(quads_y1, pairs_uv1, suv, footprint), DISSOLVE);
#endif
    return col;
}
#endif

vec2 view_size() {
    return CROP.zw / max(ZOOM, 0.01);
}

// Source position shown at output position q.
vec2 source_uv(vec2 q, vec2 view) {
    vec4 c = SCREEN;
    return VIEW_CENTER + ((q - c.xy) / c.zw - 0.5) * view;
}

// Output position of a source position.
vec2 output_pos(vec2 suv, vec2 view) {
    vec4 c = SCREEN;
    return c.xy + ((suv - VIEW_CENTER) / view + 0.5) * c.zw;
}

float effect_weight(vec2 p, int e) {
    vec4 r = EFFECT_RECT(e);
    return coverage(sd_round_rect(p - (r.xy + r.zw * 0.5), r.zw * 0.5, EFFECT_PARAMS(e).z));
}

// Blur region e: 7 x 7 recording samples around p.
vec3 effect_blur(vec2 p, vec3 rec, vec2 view, int e) {
    float em = effect_weight(p, e);
    if (em <= 0.0) return rec;
    vec3 fx = vec3(0.0);
    float spread = EFFECT_PARAMS(e).y * 0.34;
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i)
            fx += recording_at(source_uv(p + vec2(i, j) * spread, view), vec2(1.0), 1);
    return mix(rec, fx / 49.0, em);
}

// Texel k of blur region e's row in fx_blur_bands (see effect_blur_rows).
vec4 blur_band(int e, int k) {
    return texelFetch(fx_blur_bands, ivec2(k, e), 0);
}

// Where source position v falls between a plane's rows: the texel of
// fx_blur at a band column that holds the row above it and the one below
// (`at`: the band row of source row 0), and in f the weight of the one below,
// as the picture's own filter mixes them.
vec4 band_at(int column, float at, float v, float rows, out float f) {
    float t = clamp(v * rows - 0.5, 0.0, rows - 1.0);
    float row = floor(t);
    f = t - row;
    return texelFetch(fx_blur, ivec2(column, int(at + row)), 0);
}

// The mean of yuv_to_rgb over samples of which the share n lies on the
// picture (black elsewhere), from the means of y, cb and cr over all of them
// (0 for those off the picture). The conversion is affine, so this is exact
// for samples that yuv_to_rgb does not clamp.
vec3 yuv_mean_to_rgb(float y, vec2 c, float n) {
    float yy = (y * 255.0 - 16.0 * n) / 219.0;
    float pb = (c.x * 255.0 - 128.0 * n) / 224.0;
    float pr = (c.y * 255.0 - 128.0 * n) / 224.0;
    return clamp(vec3(yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb), 0.0,
                 1.0);
}

// Blur region e from its band of fx_blur: effect_blur's 49 samples, the 7
// of each sample row already averaged along the picture's rows by the row
// pass, so a pixel takes one texel a plane per sample row. fx_blur_bands
// holds for the region the band rows of each plane's source row 0 (luma and
// chroma of the screen picture, then of the other clip's), and its box's
// first column. Where a sample may lie out of the colour range (the luma
// texels' third channel), the pixel takes effect_blur's samples, which the
// conversion clamps one by one.
vec3 effect_blur_rows(vec2 p, vec3 rec, vec2 view, int e) {
    float em = effect_weight(p, e);
    if (em <= 0.0) return rec;
    vec4 c = SCREEN;
    float spread = EFFECT_PARAMS(e).y * 0.34;
    vec4 at = blur_band(e, 0);
    int column = int(floor(p.x) - blur_band(e, 2).x);
    float across = 0.0;
    for (int i = -3; i <= 3; ++i) {
        float u = VIEW_CENTER.x + ((p.x + float(i) * spread - c.x) / c.z - 0.5) * view.x;
        across += u >= 0.0 && u <= 1.0 ? 1.0 : 0.0;
    }
    float luma_rows = float(textureSize(plane_y0, 0).y);
    float chroma_rows = float(textureSize(plane_uv0, 0).y);
    float down = 0.0;
    float clamped = 0.0;
    float y = 0.0;
    vec2 cbcr = vec2(0.0);
    float f;
#if ORV_DISSOLVE
    bool other = DISSOLVE > 0.003;
    float luma_rows1 = float(textureSize(plane_y1, 0).y);
    float chroma_rows1 = float(textureSize(plane_uv1, 0).y);
    float y1 = 0.0;
    vec2 cbcr1 = vec2(0.0);
#endif
    // The luma rows first: a pixel whose samples may be clamped reads no
    // chroma.
    for (int j = -3; j <= 3; ++j) {
        float v = VIEW_CENTER.y + ((p.y + float(j) * spread - c.y) / c.w - 0.5) * view.y;
        bool on = v >= 0.0 && v <= 1.0;
        down += on ? 1.0 : 0.0;
        vec4 l = band_at(column, at.x, v, luma_rows, f);
        y += on ? mix(l.x, l.y, f) : 0.0;
        clamped += on ? l.z : 0.0;
#if ORV_DISSOLVE
        vec4 l1 = band_at(column, at.z, v, luma_rows1, f);
        y1 += on ? mix(l1.x, l1.y, f) : 0.0;
        clamped += on && other ? l1.z : 0.0;
#endif
    }
    if (clamped > 0.0) return effect_blur(p, rec, view, e);
    for (int j = -3; j <= 3; ++j) {
        float v = VIEW_CENTER.y + ((p.y + float(j) * spread - c.y) / c.w - 0.5) * view.y;
        bool on = v >= 0.0 && v <= 1.0;
        vec4 ch = band_at(column, at.y, v, chroma_rows, f);
        cbcr += on ? mix(ch.xy, ch.zw, f) : vec2(0.0);
#if ORV_DISSOLVE
        vec4 ch1 = band_at(column, at.w, v, chroma_rows1, f);
        cbcr1 += on ? mix(ch1.xy, ch1.zw, f) : vec2(0.0);
#endif
    }
    float n = across * down / 49.0;
    vec3 fx = yuv_mean_to_rgb(y / 7.0, cbcr / 7.0, n);
#if ORV_DISSOLVE
    if (other) fx = mix(fx, yuv_mean_to_rgb(y1 / 7.0, cbcr1 / 7.0, n), DISSOLVE);
#endif
    return mix(rec, fx, em);
}

#if ORV_BLUR_PASS
#if ORV_BLUR_PASS == 1
#define BLUR_PLANE plane_y0
#define BLUR_CHROMA plane_uv0
#elif ORV_BLUR_PASS == 2
#define BLUR_PLANE plane_uv0
#elif ORV_BLUR_PASS == 3
#define BLUR_PLANE plane_y1
#define BLUR_CHROMA plane_uv1
#else
#define BLUR_PLANE plane_uv1
#endif

// The value of a plane at source column u on source row `row` (clamped to
// the plane), interpolated along the row.
vec4 along_row(sampler2D plane, float u, float row, float rows) {
    return textureLod(plane, vec2(u, (clamp(row, 0.0, rows - 1.0) + 0.5) / rows), 0.0);
}

#ifdef BLUR_CHROMA
// Whether a sample at source column u whose luma lies between luma rows l
// and l + 1 (y0, y1 there) may come out of yuv_to_rgb clamped by more than
// a quarter level: its chroma then lies between two of the chroma rows
// floor(l / 2 - 0.25) .. that + 2, each interpolated at u as the sample's
// is; the conversion is affine, so its extremes over that box of luma, Cb
// and Cr lie on the box's corners.
bool may_clamp(float u, float l, float y0, float y1) {
    float rows = float(textureSize(BLUR_CHROMA, 0).y);
    float m = floor(l * 0.5 - 0.25);
    vec2 c0 = along_row(BLUR_CHROMA, u, m, rows).rg;
    vec2 c1 = along_row(BLUR_CHROMA, u, m + 1.0, rows).rg;
    vec2 c2 = along_row(BLUR_CHROMA, u, m + 2.0, rows).rg;
    vec2 lo = min(min(c0, c1), c2), hi = max(max(c0, c1), c2);
    vec2 yy = (vec2(min(y0, y1), max(y0, y1)) * 255.0 - 16.0) / 219.0;
    vec2 pb = (vec2(lo.x, hi.x) * 255.0 - 128.0) / 224.0;
    vec2 pr = (vec2(lo.y, hi.y) * 255.0 - 128.0) / 224.0;
    vec2 r = yy + 1.5748 * pr;
    vec2 g = yy - 0.1873 * pb.yx - 0.4681 * pr.yx;
    vec2 b = yy + 1.8556 * pb;
    const float slack = 0.25 / 255.0;
    return min(min(r.x, g.x), b.x) < -slack || max(max(r.y, g.y), b.y) > 1.0 + slack;
}
#endif

// The row pass: texel t of a blur region's band of plane ORV_BLUR_PASS
// gets, for the region's pixel column (its box's first column + t.x), the
// mean of the 7 samples effect_blur takes across that column, each linearly
// interpolated along a source row (0 for a sample off the picture), on the
// plane's source row l that the texel's band row stands for and on row
// l + 1: (luma l, luma l + 1, 1 when one of these samples may be clamped by
// the conversion between the two rows, see may_clamp) or (Cb, Cr on l, Cb,
// Cr on l + 1).
vec4 blur_row_means(ivec2 t) {
    int count = int(min(EFFECT_COUNT, 8.0));
    int e = 0;
    for (int i = 0; i < count; ++i)
        if (blur_band(i, 1).x <= float(t.y)) e = i;
    float rows = float(textureSize(BLUR_PLANE, 0).y);
    float row = clamp(float(t.y) - blur_band(e, 0)[ORV_BLUR_PASS - 1], 0.0, rows - 1.0);
    vec4 c = SCREEN;
    vec2 view = view_size();
    float spread = EFFECT_PARAMS(e).y * 0.34;
    float x = blur_band(e, 2).x + float(t.x) + 0.5;
    vec4 sum = vec4(0.0);
    bool clamped = false;
    for (int i = -3; i <= 3; ++i) {
        float u = VIEW_CENTER.x + ((x + float(i) * spread - c.x) / c.z - 0.5) * view.x;
        bool on = u >= 0.0 && u <= 1.0;
        vec2 a = along_row(BLUR_PLANE, u, row, rows).rg;
        vec2 b = along_row(BLUR_PLANE, u, row + 1.0, rows).rg;
#ifdef BLUR_CHROMA
        sum.xy += on ? vec2(a.x, b.x) : vec2(0.0);
        clamped = clamped || (on && may_clamp(u, row, a.x, b.x));
#else
        sum += on ? vec4(a, b) : vec4(0.0);
#endif
    }
#ifdef BLUR_CHROMA
    return vec4(sum.xy / 7.0, clamped ? 1.0 : 0.0, 1.0);
#else
    return sum / 7.0;
#endif
}
#endif

// Pixelate region e: the recording at the centre of p's block.
vec3 effect_pixelate(vec2 p, vec3 rec, vec2 view, int e) {
    float em = effect_weight(p, e);
    if (em <= 0.0) return rec;
    vec4 r = EFFECT_RECT(e);
    float block = EFFECT_PARAMS(e).y;
    vec2 q = r.xy + (floor((p - r.xy) / block) + 0.5) * block;
    vec2 foot = vec2(max(1.0, block * 0.5));
    return mix(rec, recording_at(source_uv(q, view), foot, box_taps(foot)), em);
}

// Pixelate region e with its blocks' colours read from fx_blocks (row
// BLOCK_ROW(e) - 1 holds block row -1, column 0 block column -1): the value
// effect_pixelate works out, filled in once per block by the blocks pass.
vec3 effect_blocks(vec2 p, vec3 rec, int e) {
    float em = effect_weight(p, e);
    if (em <= 0.0) return rec;
    vec4 r = EFFECT_RECT(e);
    ivec2 k = ivec2(floor((p - r.xy) / EFFECT_PARAMS(e).y));
    return mix(rec, texelFetch(fx_blocks, k + ivec2(1, int(BLOCK_ROW(e))), 0).rgb, em);
}

// The blocks pass: the texel at p is block k of the region whose band of
// rows holds it, and gets the colour effect_pixelate gives that block.
vec3 block_colour(ivec2 t) {
    int count = int(min(EFFECT_COUNT, 8.0));
    int e = 0;
    for (int i = 0; i < count; ++i)
        if (EFFECT_PARAMS(i).x >= 1.5 && BLOCK_ROW(i) > 0.5 && int(BLOCK_ROW(i)) - 1 <= t.y)
            e = i;
    vec4 r = EFFECT_RECT(e);
    float block = EFFECT_PARAMS(e).y;
    vec2 k = vec2(float(t.x - 1), float(t.y - int(BLOCK_ROW(e))));
    vec2 q = r.xy + (k + 0.5) * block;
    vec2 foot = vec2(max(1.0, block * 0.5));
    return recording_at(source_uv(q, view_size()), foot, box_taps(foot));
}

// Every region in order, by the kinds the uniform block gives.
vec3 effects(vec2 p, vec3 rec, vec2 view) {
    int count = int(min(EFFECT_COUNT, 8.0));
    for (int e = 0; e < count; ++e) {
#if ORV_FX_BLUR && ORV_FX_PIXELATE
        if (EFFECT_PARAMS(e).x < 1.5) {
            rec = effect_blur(p, rec, view, e);
        } else {
            rec = effect_pixelate(p, rec, view, e);
        }
#elif ORV_FX_BLUR
        if (EFFECT_PARAMS(e).x < 1.5) rec = effect_blur(p, rec, view, e);
#elif ORV_FX_PIXELATE
        if (EFFECT_PARAMS(e).x >= 1.5) rec = effect_pixelate(p, rec, view, e);
#endif
    }
    return rec;
}

vec3 click_effects(vec2 p, vec3 rec, vec2 view) {
    for (int i = 0; i < 4; ++i) {
        vec4 rp = RIPPLE(i);
        float k = rp.z;
        if (k < 0.0) continue;
        float dist = length(p - output_pos(rp.xy, view));
        if (rp.w < 1.5) {
            float half_line = LINE_PX * 0.5;
            for (int j = 0; j < 2; ++j) {
                float kk = k - 0.18 * float(j);
                if (kk <= 0.0) continue;
                float radius = (8.0 + 46.0 * kk) * PT_PX;
                float ring = 1.0 - smoothstep(half_line, half_line + 1.0, abs(dist - radius));
                rec = mix(rec, RIPPLE_COLOR, ring * (1.0 - kk) * 0.7);
            }
        } else {
            float radius = (26.0 - 14.0 * k) * PT_PX;
            float w = (1.0 - smoothstep(radius - 1.0, radius, dist)) * (1.0 - k) * 0.5;
            rec = mix(rec, RIPPLE_COLOR, w);
        }
    }
    return rec;
}

vec3 pointer(vec2 p, vec3 rec, float ca) {
    vec2 d = p - CURSOR_POS;
    vec2 turn = CURSOR_TURN;
    int kind = int(clamp(CURSOR_KIND, 0.0, 8.0));
    vec2 cell = HOTSPOTS[kind] + vec2(turn.x * d.x + turn.y * d.y, turn.x * d.y - turn.y * d.x);
    if (any(lessThan(cell, vec2(0.0))) || any(greaterThanEqual(cell, vec2(CELL)))) return rec;
    vec2 uv = vec2((float(kind) * CELL + cell.x) / (9.0 * CELL),
                   (floor(CURSOR_STYLE) * CELL + cell.y) / (4.0 * CELL));
    vec4 a = textureLod(atlas, uv, 0.0);
    return mix(rec, a.rgb, a.a * ca);
}

// What sits behind the screen at p, kept from an earlier frame or worked out.
vec3 static_at(vec2 p) {
#if ORV_STATIC_CACHE
    return texelFetch(static_cache, ivec2(p), 0).rgb;
#else
    return static_layer(p);
#endif
}

void main() {
    vec2 p = gl_FragCoord.xy;
#if ORV_BLUR_PASS
    out_color = blur_row_means(ivec2(p));
#elif ORV_BLOCKS_PASS
    out_color = vec4(block_colour(ivec2(p)), 1.0);
#elif ORV_STATIC_PASS
    out_color = vec4(clamp(static_layer(p), 0.0, 1.0), 1.0);
#elif !ORV_SCREEN
    out_color = vec4(clamp(static_at(p), 0.0, 1.0), 1.0);
#else
    vec4 c = SCREEN;
#if ORV_STATIC
    float mask = coverage(sd_round_rect(p - (c.xy + c.zw * 0.5), c.zw * 0.5, RADIUS)) *
                 SCREEN_ALPHA;
    vec3 col = mask < 1.0 ? static_at(p) : vec3(0.0);
#else
    // Every pixel drawn lies a pixel inside the screen's rounded corners,
    // where its coverage is 1.
    float mask = SCREEN_ALPHA;
    vec3 col = vec3(0.0);
#endif

    vec2 view = view_size();
#if ORV_REC == 2
    // The same pictures through the same mapping as the frame that kept it.
    vec3 rec = texelFetch(rec_cache, ivec2(p), 0).rgb;
#else
    vec2 suv = source_uv(p, view);
    vec2 foot = view * SRC_SIZE / c.zw;
#if (ORV_TAPS == 2 || ORV_TAPS == 3) && ORV_PACKED
    vec3 rec = recording_packed(suv, foot);
#elif ORV_TAPS > 0
    vec3 rec = recording_at(suv, foot, ORV_TAPS);
#else
    vec3 rec = recording_at(suv, foot, box_taps(foot));
#endif
#if ORV_REC == 1
    out_rec = vec4(rec, 1.0);
#endif
#endif
#if defined(ORV_FX_CALLS)
    // The regions this draw covers, named one by one (in order) by the
    // compositor: "FX_BLUR(0) FX_PIXELATE(3)"; FX_BLUR_ROWS and FX_BLOCKS
    // for the regions whose row means or blocks are in fx_blur, fx_blocks.
#define FX_BLUR(e) rec = effect_blur(p, rec, view, e);
#define FX_PIXELATE(e) rec = effect_pixelate(p, rec, view, e);
#define FX_BLOCKS(e) rec = effect_blocks(p, rec, e);
#define FX_BLUR_ROWS(e) rec = effect_blur_rows(p, rec, view, e);
    ORV_FX_CALLS
#elif ORV_FX_BLUR || ORV_FX_PIXELATE
    if (EFFECT_COUNT > 0.5) rec = effects(p, rec, view);
#endif
#if ORV_CONTENT
    if (HAS_CONTENT > 0.5) {
        vec4 layer = texelFetch(layer_content, ivec2(p), 0);
        rec = rec * (1.0 - layer.a) + layer.rgb;
    }
#endif
    float ca = CURSOR_ALPHA;
#if ORV_HALO
    float halo = HALO_RADIUS;
    if (halo > 0.0 && ca > 0.0) {
        float w = (1.0 - smoothstep(0.7 * halo, halo, length(p - CURSOR_POS))) * HALO_STRENGTH * ca;
        rec = mix(rec, HALO_COLOR, w);
    }
#endif
#if ORV_RIPPLES
    rec = click_effects(p, rec, view);
#endif
#if ORV_POINTER
    if (ca > 0.002) rec = pointer(p, rec, ca);
#endif
    out_color = vec4(clamp(mix(col, rec, mask), 0.0, 1.0), 1.0);
#endif
}
