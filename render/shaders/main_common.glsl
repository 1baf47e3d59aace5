// What the main ("fs", main.frag) and post ("fs_post", post.frag) stages
// share; spliced in place of their COMMON marker line.
//
// Bindings (texture unit = binding number; one sampler
// object, clamp to edge, linear, no mipmaps, is bound on every unit):
//   block Main: the 48-slot main uniform block (binding point 0)
//   1-3 plane_y0, plane_u0, plane_v0: source slot 0 (or the fallback planes)
//   4 atlas: the cursor atlas, straight alpha
//   6-8 plane_y1, plane_u1, plane_v1: source slot 1 (or the fallback planes)
//   9 layer_under, 10 layer_content: premultiplied layers (or the clear layer)
//   11 bg_image: the background picture (or the clear layer)
//   12 work: the work texture in the post pass, the clear layer in the main pass
// Every texture holds its picture's top row at row 0, so a texture
// coordinate is (x, y) / size with y down.
//
// Variants: the compositor compiles these stages with "#define" lines that
// say what the frame uses (main_program_defines), so unused code is left
// out rather than branched around; a software rasteriser runs every branch.
// Without them every feature is in and the box filter picks its taps per
// pixel.
precision highp float;
precision highp int;

#ifndef SCREEN
#define SCREEN 1         // the recording shows (screen_alpha above 0)
#endif
#ifndef BOX_TAPS
#define BOX_TAPS 0       // taps per side of the recording's box filter; 0: per pixel
#endif
#ifndef DISSOLVE
#define DISSOLVE 1       // slot 1's picture is mixed in
#endif
#ifndef SHADOW
#define SHADOW 1         // the drop shadow is drawn
#endif
#ifndef UNDER_LAYER
#define UNDER_LAYER 1
#endif
#ifndef CONTENT_LAYER
#define CONTENT_LAYER 1
#endif
#ifndef TRANSITION
#define TRANSITION 0     // the cut transition's kind 1..5 in the post stage; 0: read per frame
#endif

layout(std140) uniform Main {
    vec4 u[48];
};

uniform highp sampler2D plane_y0;
uniform highp sampler2D plane_u0;
uniform highp sampler2D plane_v0;
uniform highp sampler2D atlas;
uniform highp sampler2D plane_y1;
uniform highp sampler2D plane_u1;
uniform highp sampler2D plane_v1;
uniform highp sampler2D layer_under;
uniform highp sampler2D layer_content;
uniform highp sampler2D bg_image;
uniform highp sampler2D work;

layout(location = 0) out vec4 out_color;

const float CELL = 128.0;   // atlas cell edge in pixels
const float REF_H = 80.0;   // the atlas draws every pointer for this height
const float PI = 3.14159265;
// The cut transition: kind, signed progress (slot 45, so that slot 44
// stays the eighth effect's parameters).
const int TRANSITION_SLOT = 45;

//HOTSPOTS//

// Signed distance of q from a rectangle of half size hs with corner radius r.
float sd_round_rect(vec2 q, vec2 hs, float r) {
    float rr = min(r, min(hs.x, hs.y));
    vec2 d = abs(q) - hs + rr;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - rr;
}

float coverage(float sd) {
    return clamp(0.5 - sd, 0.0, 1.0);
}

// BT.709 limited range, inputs as sampled (0..1 of 255).
vec3 yuv_rgb(float y, float cb, float cr) {
    float yy = (y * 255.0 - 16.0) / 219.0;
    float pb = (cb * 255.0 - 128.0) / 224.0;
    float pr = (cr * 255.0 - 128.0) / 224.0;
    return clamp(vec3(yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb),
                 0.0, 1.0);
}

vec3 sample0(vec2 uv) {
    return yuv_rgb(texture(plane_y0, uv).r, texture(plane_u0, uv).r, texture(plane_v0, uv).r);
}

vec3 sample1(vec2 uv) {
    return yuv_rgb(texture(plane_y1, uv).r, texture(plane_u1, uv).r, texture(plane_v1, uv).r);
}

// Box-filtered fetch of source slot 0 (which == 0) or 1 at uv with an
// output-pixel footprint f in source pixels.
vec3 fetch(int which, vec2 uv, vec2 f) {
    float n = clamp(ceil(max(f.x, f.y)), 1.0, 4.0);
    if (n <= 1.0) {
        return which == 0 ? sample0(uv) : sample1(uv);
    }
    vec2 step_uv = f / u[0].zw;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < 4; ++j) {
        if (float(j) >= n) break;
        for (int i = 0; i < 4; ++i) {
            if (float(i) >= n) break;
            vec2 o = (vec2(float(i), float(j)) + 0.5) / n - 0.5;
            vec2 q = uv + o * step_uv;
            sum += which == 0 ? sample0(q) : sample1(q);
        }
    }
    return sum / (n * n);
}

// The box-filtered fetch of the recording through the view, with the taps
// the frame's footprint needs (the same for every pixel of a frame).
vec3 fetch_view(int which, vec2 uv, vec2 f) {
#if BOX_TAPS == 0
    return fetch(which, uv, f);
#elif BOX_TAPS == 1
    return which == 0 ? sample0(uv) : sample1(uv);
#else
    const float n = float(BOX_TAPS);
    vec2 step_uv = f / u[0].zw;
    vec3 sum = vec3(0.0);
    for (int j = 0; j < BOX_TAPS; ++j) {
        for (int i = 0; i < BOX_TAPS; ++i) {
            vec2 q = uv + ((vec2(float(i), float(j)) + 0.5) / n - 0.5) * step_uv;
            sum += which == 0 ? sample0(q) : sample1(q);
        }
    }
    return sum / (n * n);
#endif
}

// Premultiplied colour laid over opaque colour.
vec3 over(vec3 below, vec4 layer) {
    return below * (1.0 - layer.a) + layer.rgb;
}

// The background at p (solid, gradient; the wallpaper as its diagonal
// gradient in this version).
vec3 background(vec2 p) {
    vec2 wh = u[0].xy;
    float kind = u[6].x;
    if (kind < 0.5) {
        return u[7].rgb;
    }
    if (kind < 1.5) {
        float a = u[6].y;
        vec2 d = vec2(sin(a), -cos(a));
        float len = abs(wh.x * d.x) + abs(wh.y * d.y);
        float t = clamp(dot(p - wh * 0.5, d) / max(len, 1.0) + 0.5, 0.0, 1.0);
        return mix(u[7].rgb, u[8].rgb, t);
    }
    float t = clamp(dot(p, wh) / dot(wh, wh), 0.0, 1.0);
    return mix(u[7].rgb, u[8].rgb, t);
}

vec3 static_layer(vec2 p) {
    vec2 wh = u[0].xy;
    vec3 col = background(p);
#if SHADOW
    float k = u[2].z;
    if (k > 0.0) {
        vec4 s = u[25];
        float b = max(u[2].y, 0.5);
        float ds = sd_round_rect(p - (s.xy + s.zw * 0.5) - u[3].xy, s.zw * 0.5, u[3].z);
        col = mix(col, vec3(0.0), (1.0 - smoothstep(-b, b, ds)) * min(1.0, 1.6 * k));
    }
#endif
#if UNDER_LAYER
    if (u[27].x > 0.5) {
        col = over(col, texture(layer_under, p / wh));
    }
#endif
    return col;
}
