#version 120
// Test effect: sets the red channel to `red`, keeps green and blue.
uniform sampler2D inputTexture;
uniform float red;
varying vec2 texCoord;

void main()
{
  vec4 c = texture2D(inputTexture, texCoord);
  gl_FragColor = vec4(red, c.g, c.b, c.a);
}
