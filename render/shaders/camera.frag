#version 300 es
// The camera program's fragment stage: the camera picture of
// source slot 2 cover-cropped into its rounded box, with its shadow, its
// border and the dissolve toward slot 3's picture. The output is
// premultiplied; the pipeline blends it over the frame.
//
// Bindings: block Camera, the 8-slot camera block (binding point 1);
// units 1, 2 cam_y0, cam_uv0 (slot 2: luma, and Cb, Cr in r, g); units 5, 6
// cam_y1, cam_uv1 (slot 3, or the fallback planes).
precision highp float;

layout(std140) uniform Camera {
    vec4 c[8];
};

uniform highp sampler2D cam_y0;
uniform highp sampler2D cam_uv0;
uniform highp sampler2D cam_y1;
uniform highp sampler2D cam_uv1;

layout(location = 0) out vec4 out_color;

float sd_round_rect(vec2 q, vec2 hs, float r) {
    float rr = min(r, min(hs.x, hs.y));
    vec2 d = abs(q) - hs + rr;
    return length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - rr;
}

vec3 yuv_rgb(float y, float cb, float cr) {
    float yy = (y * 255.0 - 16.0) / 219.0;
    float pb = (cb * 255.0 - 128.0) / 224.0;
    float pr = (cr * 255.0 - 128.0) / 224.0;
    return clamp(vec3(yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb),
                 0.0, 1.0);
}

// (bx, by) in the box, 0..1, to the picture of aspect va cover-cropped into
// a box of aspect a.
vec2 cover(vec2 b, float va, float a) {
    float fw = va > a ? a / va : 1.0;
    float fh = va > a ? 1.0 : va / a;
    return vec2(0.5 + (b.x - 0.5) * fw, 0.5 + (b.y - 0.5) * fh);
}

void main() {
    vec2 p = gl_FragCoord.xy;
    vec4 box = c[1];
    float radius = c[2].x;
    float alpha = c[2].y;
    float shadow = c[2].z;
    float border = c[2].w;
    float mirror = c[4].x;
    float s = c[4].y;
    float dissolve = c[4].z;
    vec2 centre = box.xy + box.zw * 0.5;
    float d = sd_round_rect(p - centre, box.zw * 0.5, radius);
    float cov = clamp(0.5 - d, 0.0, 1.0);

    vec4 res = vec4(0.0);
    if (shadow > 0.01) {
        float ds = sd_round_rect(p - centre - vec2(0.0, 8.0 * s), box.zw * 0.5, radius);
        res.a = (1.0 - smoothstep(-28.0 * s, 28.0 * s, ds)) * 0.45 * shadow * (1.0 - cov);
    }
    if (cov > 0.0) {
        float factor = abs(mirror) < 0.02 ? (mirror < 0.0 ? -0.02 : 0.02) : mirror;
        float lx = (p.x - centre.x) / factor;
        vec3 pic = vec3(0.0);
        if (abs(lx) <= box.z * 0.5) {
            vec2 b = vec2(lx / box.z + 0.5, (p.y - box.y) / box.w);
            float a = box.z / box.w;
            vec2 uv = cover(b, c[0].z / c[0].w, a);
            vec2 c0 = texture(cam_uv0, uv).rg;
            pic = yuv_rgb(texture(cam_y0, uv).r, c0.r, c0.g);
            if (dissolve > 0.003) {
                vec2 uv1 = cover(b, c[4].w / c[5].x, a);
                vec2 c1 = texture(cam_uv1, uv1).rg;
                vec3 pic1 = yuv_rgb(texture(cam_y1, uv1).r, c1.r, c1.g);
                pic = mix(pic, pic1, dissolve);
            }
        }
        res = vec4(pic * cov, cov) + res * (1.0 - cov);
    }
    if (border > 0.01) {
        float ring = clamp(1.5 * s + 0.5 - abs(d), 0.0, 1.0) * border;
        res = vec4(c[3].rgb * ring, ring) + res * (1.0 - ring);
    }
    out_color = res * alpha;
}
