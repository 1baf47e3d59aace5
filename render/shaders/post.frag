#version 300 es
// The main program's post stage ("fs_post"): the cut transition
// over the finished frame held in `work` (unit 12). Kind and signed
// progress come from slot 45 of the main block.
//COMMON//

float ease(float t) {
    float c = clamp(t, 0.0, 1.0);
    return c * c * (3.0 - 2.0 * c);
}

void main() {
    vec2 p = gl_FragCoord.xy;
    vec2 wh = u[0].xy;
    float kind = u[TRANSITION_SLOT].x;
    float sp = u[TRANSITION_SLOT].y;
    float k = ease(abs(sp));
    vec3 col = texture(work, p / wh).rgb;
#if TRANSITION != 0
    // This variant draws one kind only.
    kind = float(TRANSITION);
#endif
    if (kind < 1.5) {
        col = mix(col, vec3(0.0), k);
    } else if (kind < 2.5) {
        col = mix(col, vec3(1.0), pow(k, 1.4));
    } else if (kind < 3.5) {
        float steps = clamp(floor(1.0 + 4.0 * k + 0.5), 1.0, 5.0);
        float radius = exp2(steps) * (wh.y / 1080.0) * 0.7;
        vec3 sum = vec3(0.0);
        for (int j = -3; j <= 3; ++j) {
            for (int i = -3; i <= 3; ++i) {
                sum += texture(work, (p + vec2(float(i), float(j)) * radius / 3.0) / wh).rgb;
            }
        }
        col = mix(col, sum / 49.0, min(1.0, 1.4 * k));
    } else if (kind < 4.5) {
        float dx = sp >= 0.0 ? -k * wh.x : k * wh.x;
        vec2 q = p - vec2(dx, 0.0);
        if (q.x >= 0.0 && q.x < wh.x) {
            col = texture(work, q / wh).rgb;
        } else {
            col = static_layer(p);
        }
    } else {
        float scale = 1.0 + 0.35 * k;
        vec2 q = (p - wh * 0.5) / scale + wh * 0.5;
        vec3 st = static_layer(p);
        if (all(greaterThanEqual(q, vec2(0.0))) && all(lessThan(q, wh))) {
            col = mix(st, texture(work, q / wh).rgb, 1.0 - 0.9 * k);
        } else {
            col = st;
        }
    }
    out_color = vec4(clamp(col, 0.0, 1.0), 1.0);
}
