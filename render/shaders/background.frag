#version 300 es
// The background before its blur ("compose-background"), drawn once per
// frame with a margin of the blur's reach on every side, so the frame and
// transition stages blur it with 25 texture taps instead of working out the
// background 25 times per pixel.
//COMMON//

void main() {
#if ORV_BG_ROW_PASS
    // The row pass of the background blur ("compose-background-rows", read
    // from bg_source): each texel the mean of the 5 taps along its row.
    vec2 p = gl_FragCoord.xy - BG_MARGIN;
    vec3 sum = vec3(0.0);
    for (int i = -2; i <= 2; ++i) sum += background_along(p + vec2(float(i) * BG_BLUR * 0.5, 0.0), 0);
    out_color = vec4(sum / 5.0, 1.0);
#else
    out_color = vec4(background_at(gl_FragCoord.xy - BG_MARGIN), 1.0);
#endif
}
