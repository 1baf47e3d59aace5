#version 300 es
#extension GL_EXT_shader_framebuffer_fetch : require
// Motion blur: joins sub-frame `joined` + 1 (in sub_frame) to the running
// mean of the sub-frames before it (the target, read through framebuffer
// fetch), per 8-bit channel: (mean x joined + new + (joined + 1) / 2) /
// (joined + 1) in integers, a running mean rounded half up. Every value is a
// whole number below 2048, so the float arithmetic is exact.
precision highp float;
precision highp int;

uniform highp sampler2D sub_frame;
uniform float joined;  // sub-frames already in the mean, 1 or more

layout(location = 0) inout highp vec4 mean;

void main() {
    vec4 m = floor(mean * 255.0 + 0.5);
    vec4 n = floor(texelFetch(sub_frame, ivec2(gl_FragCoord.xy), 0) * 255.0 + 0.5);
    float total = joined + 1.0;
    mean = floor((m * joined + n + floor(total * 0.5)) / total) / 255.0;
}
