#version 300 es
// The vertex stage of every program: one triangle of three vertices,
// (-1, -1), (3, -1), (-1, 3) in clip space, that covers the whole target.
// The fragment stages take their pixel position from gl_FragCoord.xy: every
// texture holds the top row of its picture at row 0, so that position has
// its origin at the top-left corner with y down, in output pixels.
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
}
