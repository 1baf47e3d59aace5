#version 300 es
// One bokeh disc or dust mote (see motes.vert): its colour with the weight
// of the wallpaper's formula as alpha, blended source-over.
precision highp float;

//MAIN_BLOCK//

flat in vec4 mote;
flat in vec3 tint;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 p = gl_FragCoord.xy - BG_MARGIN;
    float dist = length(p - mote.xy);
    float radius = mote.z;
    float a;
    if (MOTION > 3.5) {
        a = mote.w * (1.0 - smoothstep(radius - 0.7, radius + 0.7, dist));
    } else {
        float d = dist / radius;
        a = d >= 1.0 ? 0.0 : d < 0.7 ? mix(0.16, 0.07, d / 0.7) : 0.07 * (1.0 - (d - 0.7) / 0.3);
    }
    out_color = vec4(tint, a);
}
