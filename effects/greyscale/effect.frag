#version 120
// Greyscale: mixes each pixel towards its luma (BT.601 weights) by `amount`.
uniform sampler2D inputTexture;
uniform float amount;
varying vec2 texCoord;

void main()
{
  vec4 colour = texture2D(inputTexture, texCoord);
  float luma = dot(colour.rgb, vec3(0.299, 0.587, 0.114));
  gl_FragColor = vec4(mix(colour.rgb, vec3(luma), clamp(amount, 0.0, 1.0)), colour.a);
}
