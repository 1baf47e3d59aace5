#version 300 es
// The bokeh discs and dust motes of a moving wallpaper, one instance each in
// order, as squares blended over the unblurred background
// ("compose-background", which has a margin of BG_MARGIN pixels on every side).
// Each mix toward a disc or mote colour is the blend of its square, so a
// pixel pays only for the few motes that reach it.
precision highp float;
precision highp int;

//MAIN_BLOCK//

//RANDOM//

flat out vec4 mote;   // centre (output pixels), radius, opacity (dust)
flat out vec3 tint;

void main() {
    vec2 wh = OUT_SIZE;
    float t = TIME;
    float margin = BG_MARGIN;
    int i = gl_InstanceID;
    float fi = float(i);
    vec4 r = RND_A[i];
    float reach;
    if (MOTION > 3.5) {
        // Dust: 70 motes in the first blob colour, drifting right.
        float radius = (0.7 + RND_B[i] * 1.6) * (wh.y / 540.0);
        vec2 c = vec2(fract(r.x + t * (0.004 + r.y * 0.006)),
                      fract(r.z + sin(t * 0.2 + fi) * 0.015 + 1.0)) * wh;
        float opacity = 0.18 + 0.32 * (0.5 + 0.5 * sin(t * (0.6 + r.w) + fi));
        mote = vec4(c, radius, opacity);
        tint = BLOB_COLOR(0);
        reach = radius + 1.7;
    } else {
        // Bokeh: 16 soft white discs rising slowly.
        float radius = (0.02 + r.w * 0.05) * max(wh.x, wh.y);
        vec2 c = vec2((r.z + sin(t * 0.3 + fi) * 0.02),
                      1.15 - mod(t * (0.012 + r.x * 0.02) + r.y, 1.3)) * wh;
        mote = vec4(c, radius, 0.0);
        tint = vec3(1.0);
        reach = radius + 1.0;
    }
    // Two triangles of the square around the centre.
    int v = gl_VertexID;
    vec2 corner = vec2(v == 1 || v == 4 || v == 5 ? 1.0 : -1.0, v == 2 || v == 3 || v == 5 ? 1.0 : -1.0);
    vec2 pos = mote.xy + corner * reach + margin;
    gl_Position = vec4(pos / (wh + 2.0 * margin) * 2.0 - 1.0, 0.0, 1.0);
}
