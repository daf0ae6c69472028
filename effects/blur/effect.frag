#version 120
// Blur: a 5 x 5 box of samples spread over `radius` pixels each way.
uniform sampler2D inputTexture;
uniform vec2 resolution;
uniform float radius;
varying vec2 texCoord;

void main()
{
  vec2 step = vec2(radius * 0.5) / resolution;
  vec4 sum = vec4(0.0);
  for (int y = -2; y <= 2; ++y) {
    for (int x = -2; x <= 2; ++x) {
      sum += texture2D(inputTexture, texCoord + vec2(float(x), float(y)) * step);
    }
  }
  gl_FragColor = sum / 25.0;
}
