// What the frame stage ("fs", main.frag) and the cut-transition stage
// ("fs_post", post.frag) share; the compositor splices it in place of their
// common-text marker line, and splices the hotspot and random number tables
// in place of the two marker lines below.
//
// Positions p are pixel centres with the origin at the top-left corner, y
// down (gl_FragCoord.xy): every texture, the target included, holds its
// picture's top row at row 0. Colours are gamma-encoded values 0..1 mixed
// directly (8-bit unsigned normalised textures).
//
// Bindings (texture unit in brackets; one sampler object, clamp to edge,
// linear, no mipmaps, on every unit): block Main, the 48-slot uniform block;
// plane_y0, plane_uv0 [1, 2] source slot 0; atlas [4] the pointer atlas;
// plane_y1, plane_uv1 [6, 7] source slot 1; layer_under [9],
// layer_content [10] premultiplied layers; bg_image [11] the background
// picture; work [12] the finished frame in the transition pass; bg_source
// [13] the background drawn once for a frame whose background is blurred or
// moves; dip_rows [14] the row sums of the blur dip; bg_rows [15] the row
// sums of the blurred background; fx_blocks [5] the pixelate regions' blocks;
// static_cache [0] the static layer kept from an earlier frame; fx_blur [3]
// the blur regions' row means and fx_blur_bands [8] where each region's are
// (nearest filtering); rec_cache [12, the work texture's unit, which the
// frame stage does not read] the recording as sampled by an earlier frame;
// quads_y0, pairs_uv0, quads_y1, pairs_uv1 [16 .. 19] source slots 0 and 1
// packed (declared in main.frag, where the GL has the units).

precision highp float;
precision highp int;
precision highp sampler2D;

// The 48-slot block Main and a name for each value in it (OUT_SIZE,
// RIPPLE(i)...), generated from the compositor's slot table
// (orvelle_render/gpu_slots.hpp). Besides the scene's values it holds some
// that depend only on the frame, worked out once on the CPU: the eased
// transition progress; the pointer's pixel position and one matrix of its
// rotation, press and size; 1 / each blob's reach; and, by background kind,
// the gradient's direction and 1 / its length, the picture's cover mapping
// or the wallpaper blob centres in pixels; and the margin of the unblurred
// background texture.
//MAIN_BLOCK//

uniform sampler2D plane_y0;       // screen picture, BT.709 limited range: luma
uniform sampler2D plane_uv0;      // and Cb, Cr in r, g at half size
uniform sampler2D atlas;          // pointer atlas, 9 x 4 cells of 128 x 128, straight alpha
uniform sampler2D plane_y1;       // the other clip's screen picture during a dissolve
uniform sampler2D plane_uv1;
uniform sampler2D layer_under;    // premultiplied, output size
uniform sampler2D layer_content;  // premultiplied, output size
uniform sampler2D bg_image;       // straight RGBA
uniform sampler2D work;           // the finished frame, in the transition pass
uniform sampler2D bg_source;      // the unblurred background with its margin
uniform sampler2D dip_rows;       // the blur dip's row sums, in its second pass
uniform sampler2D bg_rows;        // the blurred background's row sums (bg_source's size)
uniform sampler2D fx_blocks;      // one texel per pixelate block, a band of rows per region
uniform sampler2D static_cache;   // static_layer() of an unchanged scene, output size
uniform sampler2D fx_blur;        // blur regions' row means, a band of rows per region
uniform sampler2D fx_blur_bands;  // 3 texels per blur region: where its band is
uniform sampler2D rec_cache;      // recording_at() of each screen pixel, output size

layout(location = 0) out vec4 out_color;

// Feature switches. The compositor compiles one variant of the program for
// each set of features that frames use, with these defined on the line after
// #version, so a pixel never pays for a part that draws nothing this frame
// (a software rasteriser runs both sides of every branch). A switch left
// undefined keeps its feature, decided per frame by the uniform values.
#ifndef ORV_BG
#define ORV_BG 9          // background kind 0..3 only; 9 any
#endif
#ifndef ORV_MOTION
#define ORV_MOTION 9      // wallpaper motion extras: 0 none, 2 bokeh, 3 waves, 4 dust; 9 any
#endif
#ifndef ORV_BG_BLUR
#define ORV_BG_BLUR 1     // background blur: 1 when the block asks for it, 2 always
#endif
#ifndef ORV_BG_SOURCE
#define ORV_BG_SOURCE 0   // 1: the background is read from bg_source
#endif
#ifndef ORV_SHADOW
#define ORV_SHADOW 1      // drop shadow
#endif
#ifndef ORV_UNDER
#define ORV_UNDER 1       // under layer
#endif
#ifndef ORV_STATIC
#define ORV_STATIC 1      // anything behind the screen shows in the pixels drawn
#endif
#ifndef ORV_SCREEN
#define ORV_SCREEN 1      // the recording shows in the pixels drawn
#endif
#ifndef ORV_TAPS
#define ORV_TAPS 0        // box filter taps per side, 1..4; 0 from the footprint
#endif
#ifndef ORV_PACKED
#define ORV_PACKED 0      // 1: the screen pictures' packed planes are bound (box_fetch_2)
#endif
#ifndef ORV_DISSOLVE
#define ORV_DISSOLVE 1    // the other clip's picture
#endif
#ifndef ORV_FX_BLUR
#define ORV_FX_BLUR 1     // blur regions
#endif
#ifndef ORV_FX_PIXELATE
#define ORV_FX_PIXELATE 1 // pixelate regions
#endif
#ifndef ORV_CONTENT
#define ORV_CONTENT 1     // content layer
#endif
#ifndef ORV_HALO
#define ORV_HALO 1        // pointer halo
#endif
#ifndef ORV_RIPPLES
#define ORV_RIPPLES 1     // click effects
#endif
#ifndef ORV_POINTER
#define ORV_POINTER 1     // the pointer
#endif
#ifndef ORV_DIP_PASS
#define ORV_DIP_PASS 0    // 1: the blur dip's row pass
#endif
#ifndef ORV_DIP_ROWS
#define ORV_DIP_ROWS 0    // 1: the blur dip reads its row sums from dip_rows
#endif
#ifndef ORV_BG_ROWS
#define ORV_BG_ROWS 0     // 1: the background blur reads its row sums from bg_rows
#endif
#ifndef ORV_BG_ROW_PASS
#define ORV_BG_ROW_PASS 0 // 1: the background stage draws those row sums
#endif
#ifndef ORV_STATIC_CACHE
#define ORV_STATIC_CACHE 0 // 1: the static layer is read from static_cache
#endif
#ifndef ORV_STATIC_PASS
#define ORV_STATIC_PASS 0 // 1: the frame stage draws the static layer into static_cache
#endif
#ifndef ORV_BLUR_PASS
#define ORV_BLUR_PASS 0   // 1..4: the frame stage fills a plane's rows of fx_blur
#endif
#ifndef ORV_BLOCKS_PASS
#define ORV_BLOCKS_PASS 0 // 1: the frame stage fills fx_blocks instead of drawing
#endif
#ifndef ORV_REC
#define ORV_REC 0     // the recording: 0 sampled, 1 sampled and kept in rec_cache, 2 read from it
#endif
#ifndef ORV_TRANSITION
#define ORV_TRANSITION 9  // cut transition kind 1..5; 9 any
#endif

const float CELL = 128.0;       // atlas cell edge
const float REFERENCE = 80.0;   // pointer height the atlas is drawn for
const float PI = 3.14159265;

// Cell points that lie on the pointer position, one per cursor kind.
//HOTSPOTS//

// Fixed random numbers of the wallpaper motions: rnd(i, k) for k = 1..4 and
// k = 5, i = 0..69, with rnd(i, k) = fract(sin(i x 127.1 + k x 311.7) x
// 43758.5453) worked out in double precision, so every driver moves the same
// motes.
//RANDOM//

float hash(vec2 q) {
    return fract(sin(dot(q, vec2(127.1, 311.7))) * 43758.5453);
}

// Signed distance to a rounded rectangle of half size `half_size` centred on
// the origin.
float sd_round_rect(vec2 q, vec2 half_size, float r) {
    float rr = min(r, min(half_size.x, half_size.y));
    vec2 d = abs(q) - half_size + rr;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - rr;
}

float coverage(float sd) {
    return clamp(0.5 - sd, 0.0, 1.0);
}

// ---------------------------------------------------------------- background

vec3 bokeh(vec2 p, vec3 col) {
    vec2 wh = OUT_SIZE;
    float t = TIME;
    float m = max(wh.x, wh.y);
    // 16 soft discs rising slowly.
    for (int i = 0; i < 16; ++i) {
        vec4 r = RND_A[i];
        float radius = (0.02 + r.w * 0.05) * m;
        float y = (1.15 - mod(t * (0.012 + r.x * 0.02) + r.y, 1.3)) * wh.y;
        if (abs(p.y - y) >= radius) continue;
        float x = (r.z + sin(t * 0.3 + float(i)) * 0.02) * wh.x;
        float d = length(p - vec2(x, y)) / radius;
        if (d >= 1.0) continue;
        float a = d < 0.7 ? mix(0.16, 0.07, d / 0.7) : 0.07 * (1.0 - (d - 0.7) / 0.3);
        col = mix(col, vec3(1.0), a);
    }
    return col;
}

vec3 waves(vec2 p, vec3 col) {
    vec2 wh = OUT_SIZE;
    float t = TIME;
    // Three light bands below moving lines.
    for (int k = 0; k < 3; ++k) {
        float fk = float(k);
        float base = wh.y * (0.78 + 0.07 * fk);
        if (p.y <= base - wh.y * 0.035) continue;
        float yw = base + sin((p.x / wh.x) * (3.0 + fk) * PI + t * (0.35 + 0.12 * fk) + fk) *
                              wh.y * 0.035;
        if (p.y > yw) col = mix(col, vec3(1.0), 0.05 - 0.01 * fk);
    }
    return col;
}

vec3 dust(vec2 p, vec3 col) {
    vec2 wh = OUT_SIZE;
    float t = TIME;
    // 70 small motes in the first blob colour, drifting right.
    float scale = wh.y / 540.0;
    vec3 tint = BLOB_COLOR(0);
    for (int i = 0; i < 70; ++i) {
        vec4 r = RND_A[i];
        float radius = (0.7 + RND_B[i] * 1.6) * scale;
        float x = fract(r.x + t * (0.004 + r.y * 0.006)) * wh.x;
        if (abs(p.x - x) >= radius + 0.7) continue;
        float fi = float(i);
        float y = fract(r.z + sin(t * 0.2 + fi) * 0.015 + 1.0) * wh.y;
        float dist = length(p - vec2(x, y));
        if (dist >= radius + 0.7) continue;
        float opacity = 0.18 + 0.32 * (0.5 + 0.5 * sin(t * (0.6 + r.w) + fi));
        col = mix(col, tint, opacity * (1.0 - smoothstep(radius - 0.7, radius + 0.7, dist)));
    }
    return col;
}

vec3 wallpaper(vec2 p) {
    vec2 wh = OUT_SIZE;
    vec3 col = mix(BG_FROM, BG_TO, clamp(dot(p, wh) / dot(wh, wh), 0.0, 1.0));
    col = mix(col, BLOB_COLOR(0),
              clamp(1.0 - length(p - BLOB_CENTRE_0) * BLOB_INV_RADIUS(0), 0.0, 1.0) * 0.9);
    col = mix(col, BLOB_COLOR(1),
              clamp(1.0 - length(p - BLOB_CENTRE_1) * BLOB_INV_RADIUS(1), 0.0, 1.0) * 0.9);
    col = mix(col, BLOB_COLOR(2),
              clamp(1.0 - length(p - BLOB_CENTRE_2) * BLOB_INV_RADIUS(2), 0.0, 1.0) * 0.9);
#if ORV_MOTION == 9
    float motion = MOTION;
    if (motion > 3.5) {
        col = dust(p, col);
    } else if (motion > 2.5) {
        col = waves(p, col);
    } else if (motion > 1.5) {
        col = bokeh(p, col);
    }
#elif ORV_MOTION == 2
    col = bokeh(p, col);
#elif ORV_MOTION == 3
    col = waves(p, col);
#elif ORV_MOTION == 4
    col = dust(p, col);
#endif
    return col;
}

vec3 gradient(vec2 p) {
    float t = dot(p - OUT_SIZE * 0.5, GRADIENT_DIR) * GRADIENT_INV_LEN + 0.5;
    return mix(BG_FROM, BG_TO, clamp(t, 0.0, 1.0));
}

vec3 picture(vec2 p) {
    // A picture background without a picture (size 0) shows its dark grey;
    // the bound texture may then be an earlier scene's picture.
    if (PICTURE_SIZE.x < 0.5 || PICTURE_SIZE.y < 0.5) return BG_FROM;
    return textureLod(bg_image, clamp(p * PICTURE_SCALE + PICTURE_OFFSET, 0.0, 1.0), 0.0).rgb;
}

// A linear tap of `t` at q (in texels), where q lies on the centre line of
// its texel row (`along` 0) or column (`along` 1): the two texels on either
// side mixed by where q falls between their centres, edge texels repeated,
// as the sampler's linear filter gives it. Two fetches cost llvmpipe far
// less than one filtered lookup of a four-channel texture.
vec4 line_tap(sampler2D t, vec2 q, int along) {
    float at = q[along] - 0.5;
    float f = floor(at);
    ivec2 size = textureSize(t, 0);
    int last = size[along] - 1;
    ivec2 a = ivec2(q), b = a;
    a[along] = clamp(int(f), 0, last);
    b[along] = clamp(int(f) + 1, 0, last);
    return mix(texelFetch(t, a, 0), texelFetch(t, b, 0), at - f);
}

// The background without blur and dither.
vec3 background_at(vec2 p) {
#if ORV_BG_SOURCE
    // Drawn once for the frame, its motes included, with a margin on every
    // side; p + margin falls on texel centres.
    return textureLod(bg_source, (p + BG_MARGIN) / (OUT_SIZE + 2.0 * BG_MARGIN), 0.0).rgb;
#elif ORV_BG == 0
    return BG_FROM;
#elif ORV_BG == 1
    return gradient(p);
#elif ORV_BG == 2
    return wallpaper(p);
#elif ORV_BG == 3
    return picture(p);
#else
    float kind = BG_KIND;
    if (kind < 0.5) return BG_FROM;
    if (kind < 1.5) return gradient(p);
    if (kind < 2.5) return wallpaper(p);
    return picture(p);
#endif
}

// background_at a pixel centre p, or `along` a row (0) or column (1) from
// one: the texture drawn for the frame read with texel fetches.
vec3 background_here(vec2 p) {
#if ORV_BG_SOURCE
    return texelFetch(bg_source, ivec2(p + BG_MARGIN), 0).rgb;
#else
    return background_at(p);
#endif
}

vec3 background_along(vec2 p, int along) {
#if ORV_BG_SOURCE
    return line_tap(bg_source, p + BG_MARGIN, along).rgb;
#else
    return background_at(p);
#endif
}

vec3 background(vec2 p) {
    vec3 col;
#if ORV_BG_BLUR == 2 && ORV_BG_ROWS
    // The same 25 taps in two passes: bg_rows holds each texel's mean of the
    // 5 taps along its row (background.frag), and p + margin falls on its
    // texel centres, so a tap between two rows mixes their means exactly as
    // the 5 taps between them would mix.
    col = vec3(0.0);
    for (int j = -2; j <= 2; ++j)
        col += line_tap(bg_rows, p + vec2(0.0, float(j) * BG_BLUR * 0.5) + BG_MARGIN, 1).rgb;
    col /= 5.0;
#elif ORV_BG_BLUR == 2
    col = vec3(0.0);
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) col += background_at(p + vec2(i, j) * BG_BLUR * 0.5);
    col /= 25.0;
#elif ORV_BG_BLUR
    float blur = BG_BLUR;
    if (blur > 0.5 && BG_KIND >= 1.5) {
        col = vec3(0.0);
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) col += background_at(p + vec2(i, j) * blur * 0.5);
        col /= 25.0;
    } else {
        col = background_here(p);
    }
#else
    col = background_here(p);
#endif
    return col + (hash(p) - 0.5) / 255.0;
}

// What sits behind the screen: background, drop shadow, device frame.
vec3 static_layer(vec2 p) {
    vec3 col = background(p);
#if ORV_SHADOW
    float k = SHADOW_STRENGTH;
    if (k > 0.0) {
        vec4 s = SHADOW_RECT;
        float b = max(SHADOW_BLUR, 0.5);
        float ds = sd_round_rect(p - (s.xy + s.zw * 0.5) - SHADOW_OFFSET, s.zw * 0.5,
                                 SHADOW_RADIUS);
        float w = (1.0 - smoothstep(-b, b, ds)) * min(1.0, 1.6 * k);
        col *= 1.0 - w;
    }
#endif
#if ORV_UNDER
    if (HAS_UNDER > 0.5) {
        vec4 layer = texelFetch(layer_under, ivec2(p), 0);
        col = col * (1.0 - layer.a) + layer.rgb;
    }
#endif
    return col;
}

