#version 300 es
// The blit program's fragment stage: the top layer's texel under the pixel
// (the layer has the frame's size), returned as it is (premultiplied); the
// pipeline blends it over the frame. Binding: texture unit 0 `layer`.
precision highp float;

uniform highp sampler2D layer;

layout(location = 0) out vec4 out_color;

void main() {
    out_color = texelFetch(layer, ivec2(gl_FragCoord.xy), 0);
}
