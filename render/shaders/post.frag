#version 300 es
// The cut-transition stage ("fs_post"): fade, flash, blur dip, slide or zoom
// over the finished frame held in `work`.
//COMMON//

// ---------------------------------------------------------------- transitions

vec3 work_at(vec2 q) {
    return textureLod(work, q / OUT_SIZE, 0.0).rgb;
}

void main() {
    vec2 p = gl_FragCoord.xy;
    vec2 wh = OUT_SIZE;
    float kind = TRANSITION_KIND;
    float k = TRANSITION_EASED;
    vec3 col = work_at(p);
    if (kind < 1.5) {
        col = mix(col, vec3(0.0), k);
    } else if (kind < 2.5) {
        col = mix(col, vec3(1.0), pow(k, 1.4));
    } else if (kind < 3.5) {
        float w = min(1.0, 1.4 * k);
        if (w > 0.0) {
            float steps = clamp(roundEven(1.0 + 4.0 * k), 1.0, 5.0);
            float spread = exp2(steps) * (wh.y / 1080.0) * 0.7 / 3.0;
            vec3 sum = vec3(0.0);
            for (int j = -3; j <= 3; ++j)
                for (int i = -3; i <= 3; ++i) sum += work_at(p + vec2(i, j) * spread);
            col = mix(col, sum / 49.0, w);
        }
    } else if (kind < 4.5) {
        float dx = TRANSITION_PROGRESS >= 0.0 ? -k * wh.x : k * wh.x;
        vec2 q = p - vec2(dx, 0.0);
        col = q.x >= 0.0 && q.x <= wh.x ? work_at(q) : static_layer(p);
    } else {
        vec2 q = (p - wh * 0.5) / (1.0 + 0.35 * k) + wh * 0.5;
        vec3 behind = static_layer(p);
        bool inside = all(greaterThanEqual(q, vec2(0.0))) && all(lessThanEqual(q, wh));
        col = inside ? mix(behind, work_at(q), 1.0 - 0.9 * k) : behind;
    }
    out_color = vec4(clamp(col, 0.0, 1.0), 1.0);
}
