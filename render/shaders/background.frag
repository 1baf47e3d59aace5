#version 300 es
// The background before its blur ("compose-background"), drawn once per
// frame with a margin of the blur's reach on every side, so the frame and
// transition stages blur it with 25 texture taps instead of working out the
// background 25 times per pixel.
//COMMON//

void main() {
    out_color = vec4(background_at(gl_FragCoord.xy - BG_MARGIN), 1.0);
}
