#pragma once

#include <cstdint>
#include <string>

#include "common/VelaAVFrameWrap.h"

class GLProgram;
struct SwsContext;

// YUV to RGB for the effect stage, with each frame's own matrix (BT.601, BT.709, BT.2020 and
// the rarer FCC and SMPTE 240M) and range (limited or full), as the decoder labels the frame
// (its colorspace and color_range). An unlabelled frame is BT.601 limited range, as FFmpeg
// converts one. The frame path's formats: 8-bit 4:2:0 (YUV420P), the same with alpha
// (YUVA420P, kept as straight alpha) and 10-bit 4:2:0 (YUV420P10) for PQ and HLG pictures,
// which are tone-mapped to SDR BT.709 (common/ToneMap.h).
namespace colour {

// rgb = matrix * (yuv - offset), with the samples and the result in [0, 1] (an 8-bit value
// over 255); the matrix is column-major, as GLSL takes it.
struct YuvToRgb {
    float matrix[9];
    float offset[3];
};
YuvToRgb YuvToRgbFor(int colorSpace, bool fullRange, int bits = 8);

// The frame's pixels into 32-bit ARGB (libyuv's layout: B, G, R, A in memory) of width x
// height, as libswscale converts with accurate rounding and chroma interpolated to every pixel:
// 8-bit 4:2:0, 4:2:2 and 4:4:4 in the same fixed-point steps (common/YuvToRgb.h), other frames
// by libswscale itself. Keeps its scaler between frames of one kind; one thread at a time.
class ArgbConverter {
public:
    ArgbConverter() = default;
    ~ArgbConverter();
    ArgbConverter(const ArgbConverter&) = delete;
    ArgbConverter& operator=(const ArgbConverter&) = delete;
    // 0 on success.
    int Convert(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width, int height);

private:
    SwsContext* scaler = nullptr;
    int key[6] = {-1, -1, -1, -1, -1, -1};  // what the scaler was made for
};

// The same with a converter of the calling thread's.
int FrameToArgb(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width, int height);

// The fragment shader of the GPU path's YUV program: the conversion of YuvToRgb, its matrix
// and offset given as the uniforms yuv_matrix and yuv_offset; for frames with alpha, alpha
// from tex_a; for 10-bit PQ and HLG frames, samples scaled by yuv_scale (10-bit samples in
// 16-bit textures) and tone-mapped as the CPU path does (hdr_mode 1 and 2, hdr_peak, hdr_bt2020,
// interpolated chroma placed by chroma_shift and chroma_last). One program for each kind: a
// shader that branched on the kind would cost every frame the tone mapping on llvmpipe.
enum class ShaderKind { Plain = 0, Alpha = 1, ToneMap = 2 };
ShaderKind ShaderKindOf(const VelaAVFrameWrap& frame);
std::string YuvFragmentShader(ShaderKind kind);
// Sets those uniforms for the frame on the program, which must be in use.
void SetYuvUniforms(GLProgram& program, const VelaAVFrameWrap& frame);

}  // namespace colour
