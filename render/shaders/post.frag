#version 300 es
// The cut-transition stage ("fs_post"): fade, flash, blur dip, slide or zoom
// over the finished frame held in `work`.
//COMMON//

// ---------------------------------------------------------------- transitions

vec3 work_at(vec2 q) {
    return textureLod(work, q / OUT_SIZE, 0.0).rgb;
}

// The texel under pixel centre p, which is what a linear tap there reads.
vec3 work_here(vec2 p) {
    return texelFetch(work, ivec2(p), 0).rgb;
}

vec3 fade(vec2 p, float k) {
    return mix(work_here(p), vec3(0.0), k);
}

vec3 flash(vec2 p, float k) {
    return mix(work_here(p), vec3(1.0), pow(k, 1.4));
}

float dip_spread(float k) {
    float steps = clamp(roundEven(1.0 + 4.0 * k), 1.0, 5.0);
    return exp2(steps) * (OUT_SIZE.y / 1080.0) * 0.7 / 3.0;
}

// The 7 x 7 taps of the blur dip. Linear filtering and the tap grid are
// both separable, so the compositor may draw the 7 taps along each row into
// `dip_rows` first (ORV_DIP_ROWS); this pass then sums 7 of those along the
// column: the same sum, read from an 8-bit texture.
vec3 blur_dip(vec2 p, float k) {
    vec3 col = work_here(p);
    float spread = dip_spread(k);
    vec3 sum = vec3(0.0);
#if ORV_DIP_ROWS
    for (int j = -3; j <= 3; ++j)
        sum += line_tap(dip_rows, p + vec2(0.0, float(j) * spread), 1).rgb * 7.0;
#else
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i) sum += work_at(p + vec2(i, j) * spread);
#endif
    return mix(col, sum / 49.0, min(1.0, 1.4 * k));
}

// The picture moves sideways over the static layer.
vec3 slide(vec2 p, float k) {
    vec2 wh = OUT_SIZE;
    float dx = TRANSITION_PROGRESS >= 0.0 ? -k * wh.x : k * wh.x;
    vec2 q = p - vec2(dx, 0.0);
    return q.x >= 0.0 && q.x <= wh.x ? work_at(q) : static_layer(p);
}

// The picture grows about the centre and fades over the static layer.
vec3 zoom(vec2 p, float k) {
    vec2 wh = OUT_SIZE;
    vec2 q = (p - wh * 0.5) / (1.0 + 0.35 * k) + wh * 0.5;
    vec3 behind = static_layer(p);
    bool inside = all(greaterThanEqual(q, vec2(0.0))) && all(lessThanEqual(q, wh));
    return inside ? mix(behind, work_at(q), 1.0 - 0.9 * k) : behind;
}

#if ORV_DIP_PASS
// The row pass of the blur dip: the average of the 7 taps along the row.
void main() {
    vec2 p = gl_FragCoord.xy;
    float spread = dip_spread(TRANSITION_EASED);
    vec3 sum = vec3(0.0);
    for (int i = -3; i <= 3; ++i) sum += line_tap(work, p + vec2(float(i) * spread, 0.0), 0).rgb;
    out_color = vec4(sum / 7.0, 1.0);
}
#else
void main() {
    vec2 p = gl_FragCoord.xy;
    vec2 wh = OUT_SIZE;
    float kind = TRANSITION_KIND;
    float k = TRANSITION_EASED;
    vec3 col;
#if ORV_TRANSITION == 9
    if (kind < 1.5) {
        col = fade(p, k);
    } else if (kind < 2.5) {
        col = flash(p, k);
    } else if (kind < 3.5) {
        col = blur_dip(p, k);
    } else if (kind < 4.5) {
        col = slide(p, k);
    } else {
        col = zoom(p, k);
    }
#elif ORV_TRANSITION == 1
    col = fade(p, k);
#elif ORV_TRANSITION == 2
    col = flash(p, k);
#elif ORV_TRANSITION == 3
    col = blur_dip(p, k);
#elif ORV_TRANSITION == 4
    col = slide(p, k);
#else
    col = zoom(p, k);
#endif
    out_color = vec4(clamp(col, 0.0, 1.0), 1.0);
}
#endif
