#version 120
// Test effect: inverts red, green and blue, so a numbered-bar frame reads as its complement.
uniform sampler2D inputTexture;
varying vec2 texCoord;

void main()
{
  vec4 c = texture2D(inputTexture, texCoord);
  gl_FragColor = vec4(vec3(1.0) - c.rgb, c.a);
}
