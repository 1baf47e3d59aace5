#version 300 es
// The main program's fragment stage ("fs"). This version draws
// the solid or gradient background, the drop shadow, the under layer, the
// recording in its rounded rectangle (view mapping, box filter, dissolve)
// and the content layer; effects, halo, ripples and the pointer are
// still to come.
//COMMON//

void main() {
    vec2 p = gl_FragCoord.xy;
    vec2 wh = u[0].xy;
    vec3 col = static_layer(p);
#if SCREEN
    vec4 c = u[1];
    float mask = coverage(sd_round_rect(p - (c.xy + c.zw * 0.5), c.zw * 0.5, u[2].x)) * u[26].x;
    if (mask > 0.0) {
        vec2 local = (p - c.xy) / c.zw;
        float z = max(u[4].z, 0.01);
        vec2 view = u[5].zw / z;
        vec2 suv = u[4].xy + (local - 0.5) * view;
        vec2 foot = view * u[0].zw / c.zw;
        vec3 rec = vec3(0.0);
        if (all(greaterThanEqual(suv, vec2(0.0))) && all(lessThanEqual(suv, vec2(1.0)))) {
            rec = fetch_view(0, suv, foot);
#if DISSOLVE
            if (u[26].y > 0.003) {
                rec = mix(rec, fetch_view(1, suv, foot), u[26].y);
            }
#endif
        }
#if CONTENT_LAYER
        if (u[27].y > 0.5) {
            rec = over(rec, texture(layer_content, p / wh));
        }
#endif
        col = mix(col, rec, mask);
    }
#endif
    out_color = vec4(clamp(col, 0.0, 1.0), 1.0);
}
