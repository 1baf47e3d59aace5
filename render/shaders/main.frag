#version 300 es
// The frame stage ("fs"): background, shadow and device frame behind the
// screen; the recording through the view mapping with its dissolve, blur and
// pixelate regions and content layer; the pointer's halo, the click effects
// and the pointer itself.
//COMMON//

// ---------------------------------------------------------------- recording

vec3 yuv_to_rgb(float y, float cb, float cr) {
    float yy = (y * 255.0 - 16.0) / 219.0;
    float pb = (cb * 255.0 - 128.0) / 224.0;
    float pr = (cr * 255.0 - 128.0) / 224.0;
    return clamp(vec3(yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb), 0.0,
                 1.0);
}

vec3 plane_sample(sampler2D ty, sampler2D tuv, vec2 uv) {
    vec2 c = textureLod(tuv, uv, 0.0).rg;
    return yuv_to_rgb(textureLod(ty, uv, 0.0).r, c.r, c.g);
}

int box_taps(vec2 f) {
    return int(clamp(ceil(max(f.x, f.y)), 1.0, 4.0));
}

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
        if (BLOCK_ROW(i) > 0.5 && int(BLOCK_ROW(i)) - 1 <= t.y) e = i;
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
#if ORV_BLOCKS_PASS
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
    vec2 suv = source_uv(p, view);
    vec2 foot = view * SRC_SIZE / c.zw;
#if ORV_TAPS > 0
    vec3 rec = recording_at(suv, foot, ORV_TAPS);
#else
    vec3 rec = recording_at(suv, foot, box_taps(foot));
#endif
#if defined(ORV_FX_CALLS)
    // The regions this draw covers, named one by one (in order) by the
    // compositor: "FX_BLUR(0) FX_PIXELATE(3)".
#define FX_BLUR(e) rec = effect_blur(p, rec, view, e);
#define FX_PIXELATE(e) rec = effect_pixelate(p, rec, view, e);
#define FX_BLOCKS(e) rec = effect_blocks(p, rec, e);
    ORV_FX_CALLS
#elif ORV_FX_BLUR || ORV_FX_PIXELATE
    if (EFFECT_COUNT > 0.5) rec = effects(p, rec, view);
#endif
#if ORV_CONTENT
    if (HAS_CONTENT > 0.5) {
        vec4 layer = textureLod(layer_content, p / OUT_SIZE, 0.0);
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
