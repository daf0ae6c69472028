#pragma once

#include <cstdint>

#include "common/VelaAVFrameWrap.h"

class GLProgram;

// YUV to RGB for the effect stage, with each frame's own matrix (BT.601, BT.709, BT.2020 and
// the rarer FCC and SMPTE 240M) and range (limited or full), as the decoder labels the frame
// (its colorspace and color_range). An unlabelled frame is BT.601 limited range, as FFmpeg
// converts one.
namespace colour {

// rgb = matrix * (yuv - offset), with the samples and the result in [0, 1] (an 8-bit value
// over 255); the matrix is column-major, as GLSL takes it.
struct YuvToRgb {
    float matrix[9];
    float offset[3];
};
YuvToRgb YuvToRgbFor(int colorSpace, bool fullRange);

// The frame's planar 4:2:0 pixels into 32-bit ARGB (libyuv's layout: B, G, R, A in memory) of
// width x height. 0 on success.
int FrameToArgb(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width, int height);

// The fragment shader of the GPU path's YUV program: the conversion of YuvToRgb, its matrix
// and offset given as the uniforms yuv_matrix and yuv_offset.
extern const char* const kYuvFragmentShader;
// Sets those uniforms for the frame on the program, which must be in use.
void SetYuvUniforms(GLProgram& program, const VelaAVFrameWrap& frame);

}  // namespace colour
