#version 120
// Fade: darkens towards `colour` over the effect's time range (progress 0 at its begin,
// 1 at its end); `fadeIn` 1 runs it the other way, from the colour back to the picture.
uniform sampler2D inputTexture;
uniform float progress;
uniform float fadeIn;
uniform float red;
uniform float green;
uniform float blue;
varying vec2 texCoord;

void main()
{
  vec4 picture = texture2D(inputTexture, texCoord);
  float t = clamp(fadeIn > 0.5 ? 1.0 - progress : progress, 0.0, 1.0);
  gl_FragColor = vec4(mix(picture.rgb, vec3(red, green, blue), t), picture.a);
}
