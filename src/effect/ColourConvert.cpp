/*
 * Converts YUV frames to RGB by two routes that read the same two labels, matrix and range, off
 * the AVFrame. The CPU route, FrameToArgb, passes libyuv a ready-made constant table. The GPU
 * route, SetYuvUniforms, computes the matrix from luma weights and uploads it for the fragment
 * shader. For FCC and SMPTE 240M the CPU result is only close to the GPU one, since libyuv's
 * nearest table stands in for the exact weights.
 */
#include "effect/ColourConvert.h"

#include <libyuv/convert_argb.h>

#include "effect/GLProgram.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace colour {

namespace {

// Luma weights of red and blue.
struct Weights {
    double kr, kb;
};

Weights WeightsOf(int colorSpace) {
    switch (colorSpace) {
        case AVCOL_SPC_BT709:
            return {0.2126, 0.0722};
        case AVCOL_SPC_FCC:
            return {0.30, 0.11};
        case AVCOL_SPC_SMPTE240M:
            return {0.212, 0.087};
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return {0.2627, 0.0593};
        default:  // BT.601 (BT.470 B/G, SMPTE 170M), and frames that say nothing
            return {0.299, 0.114};
    }
}

const AVFrame* FrameOf(const VelaAVFrameWrap& frame) {
    return frame.GetFrame();
}

// Only the JPEG label counts as full range; a null frame or an unlabelled range gives false, so it
// is treated as limited.
bool FullRange(const AVFrame* f) {
    return f && f->color_range == AVCOL_RANGE_JPEG;
}

int ColorSpace(const AVFrame* f) {
    return f ? f->colorspace : AVCOL_SPC_UNSPECIFIED;
}

// libyuv's constants nearest to the frame's matrix: it has BT.601, BT.709 and BT.2020, each in
// both ranges.
const libyuv::YuvConstants* LibyuvConstants(int colorSpace, bool fullRange) {
    switch (colorSpace) {
        case AVCOL_SPC_BT709:
        case AVCOL_SPC_SMPTE240M:
            return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
        // FCC lands here too: its weights 0.30 and 0.11 are close to BT.601's 0.299 and 0.114.
        default:
            return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    }
}

}  // namespace

YuvToRgb YuvToRgbFor(int colorSpace, bool fullRange) {
    const Weights w = WeightsOf(colorSpace);
    // The three weights sum to 1, so a sample with neutral chroma gives equal R, G and B.
    const double kg = 1.0 - w.kr - w.kb;
    // Limited range: luma 16..235 and chroma 16..240 of 255 stretched to the full scale.
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    // For BT.601 limited range, cs is about 1.138, giving rv 1.402 * 1.138 = 1.596, bu 2.017, gu
    // -0.392 and gv -0.813.
    const double rv = 2.0 * (1.0 - w.kr) * cs;
    const double bu = 2.0 * (1.0 - w.kb) * cs;
    const double gu = -2.0 * w.kb * (1.0 - w.kb) / kg * cs;
    const double gv = -2.0 * w.kr * (1.0 - w.kr) / kg * cs;
    YuvToRgb m{};
    // Columns: what Y, U and V each add to R, G, B.
    const double columns[9] = {ys, ys, ys, 0.0, gu, bu, rv, gv, 0.0};
    for (int i = 0; i < 9; ++i) {
        m.matrix[i] = static_cast<float>(columns[i]);
    }
    // Subtracted before the scaling: limited-range white, 235, becomes (235 - 16) / 255 * 255 /
    // 219 = 1, and black, 16, becomes 0.
    m.offset[0] = fullRange ? 0.0f : static_cast<float>(16.0 / 255.0);
    m.offset[1] = static_cast<float>(128.0 / 255.0);
    m.offset[2] = static_cast<float>(128.0 / 255.0);
    return m;
}

int FrameToArgb(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width, int height) {
    const AVFrame* f = FrameOf(frame);
    // The planes are read as 8-bit, with U and V at half width and height. The width and height
    // must not exceed the frame's, and argb needs room for height rows of stride bytes.
    return libyuv::I420ToARGBMatrix(frame.GetData(0), frame.GetLineSize(0), frame.GetData(1),
                                    frame.GetLineSize(1), frame.GetData(2), frame.GetLineSize(2),
                                    argb, stride, LibyuvConstants(ColorSpace(f), FullRange(f)),
                                    width, height);
}

const char* const kYuvFragmentShader =
    "#version 120\n"
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "uniform mat3 yuv_matrix;\n"
    "uniform vec3 yuv_offset;\n"
    "varying vec2 vTexCoordY;\n"
    "varying vec2 vTexCoordU;\n"
    "varying vec2 vTexCoordV;\n"
    "\n"
    "vec3 yuv2rgb(in vec3 yuv)\n"
    "{\n"
    "  return yuv_matrix * (clamp(yuv, 0.0, 1.0) - yuv_offset);\n"
    "}\n"
    "\n"
    "vec4 yuv2rgbByCoord(in vec2 tcoordY, in vec2 tcoordU, in vec2 tcoordV) {\n"
    "  vec3 yuv = vec3(\n"
    "    texture2D(tex_y, tcoordY).r,\n"
    "    texture2D(tex_u, tcoordU).r,\n"
    "    texture2D(tex_v, tcoordV).r);\n"
    "  vec3 rgb = yuv2rgb(yuv);\n"
    "\n"
    "  return vec4(rgb, 1.0);\n"
    "}\n"
    "\n"
    "void main()\n"
    "{\n"
    "  gl_FragColor = yuv2rgbByCoord(vTexCoordY, vTexCoordU, vTexCoordV);\n"
    "}\n";

void SetYuvUniforms(GLProgram& program, const VelaAVFrameWrap& frame) {
    const AVFrame* f = FrameOf(frame);
    const YuvToRgb m = YuvToRgbFor(ColorSpace(f), FullRange(f));
    // GL_FALSE because the matrix is already column-major; transposing it would mix up the
    // channels.
    glUniformMatrix3fv(program.uniformLocation("yuv_matrix"), 1, GL_FALSE, m.matrix);
    glUniform3fv(program.uniformLocation("yuv_offset"), 1, m.offset);
}

}  // namespace colour
