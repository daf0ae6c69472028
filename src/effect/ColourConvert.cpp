/*
 * Turns decoded YUV frames into RGB by two routes, and both treat 10-bit 4:2:0 frames with an HDR
 * transfer as a case of their own. On the CPU, a converter writes BGRA into the caller's buffer by
 * tone mapping, by the fixed-point path or, for what is left, by libswscale. On the GPU, the
 * frame's kind selects a variant of one fragment shader text, and the uniforms are then set from
 * the frame's colour tags, bit depth and row sizes. The variant and the uniforms must come from
 * the same kind of frame. Between calls only the libswscale context and the key it was built for
 * are kept, one pair per converter.
 */
#include "effect/ColourConvert.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "common/ToneMap.h"
#include "common/YuvToRgb.h"

#include "effect/GLProgram.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace colour {

namespace {

// Luma weights of red and blue.
struct Weights {
    double kr, kb;
};

// Green has no entry because the three weights add up to 1, so YuvToRgbFor takes it as the
// remainder (0.587 for the default case).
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

// Only an explicit JPEG tag counts as full range; an unspecified range, or no frame, is treated as
// limited.
bool FullRange(const AVFrame* f) {
    return f && f->color_range == AVCOL_RANGE_JPEG;
}

int ColorSpace(const AVFrame* f) {
    return f ? f->colorspace : AVCOL_SPC_UNSPECIFIED;
}

// Every format but YUV420P10 counts as 8 bits, and so does a null frame.
int BitsOf(const AVFrame* f) {
    return f && f->format == AV_PIX_FMT_YUV420P10 ? 10 : 8;
}

// Does nothing on purpose: the pixels wrapped by Convert belong to its caller and must outlive the
// frame that points at them.
void Release(void*, uint8_t*) {}

}  // namespace

// Builds the matrix for samples scaled to 0..1 of their bit depth, with the offsets to be
// subtracted before multiplying. The nine values are stored column by column, the order in which
// SetYuvUniforms uploads them untransposed.
YuvToRgb YuvToRgbFor(int colorSpace, bool fullRange, int bits) {
    const Weights w = WeightsOf(colorSpace);
    const double kg = 1.0 - w.kr - w.kb;
    // Limited range: luma 16..235 and chroma 16..240 of 255 (at 10 bits, 64..940 and 64..960
    // of 1023) stretched to the full scale.
    const double most = (1 << bits) - 1;
    // Code values grow by this factor from 8 bits: it is 1 at 8 bits and 4 at 10, where luma black
    // is 16 * 4 = 64. Fewer than 8 bits would make the shift negative.
    const double unit = 1 << (bits - 8);
    // At 8 bits limited range gives 255 / 219 = 1.164, at 10 bits 1023 / 876 = 1.168, so the
    // factor depends slightly on depth.
    const double ys = fullRange ? 1.0 : most / (219.0 * unit);
    const double cs = fullRange ? 1.0 : most / (224.0 * unit);
    // For BT.601 in limited 8-bit range this is 2 * 0.701 * 1.138 = 1.596.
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
    m.offset[0] = fullRange ? 0.0f : static_cast<float>(16.0 * unit / most);
    // Chroma is centred on 128 in both ranges, which is not exactly one half: 128 / 255 = 0.502,
    // and 512 / 1023 = 0.5005 at 10 bits.
    m.offset[1] = static_cast<float>(128.0 * unit / most);
    m.offset[2] = static_cast<float>(128.0 * unit / most);
    return m;
}

ArgbConverter::~ArgbConverter() {
    sws_freeContext(scaler);
}

// Returns 0 on success and -1 on failure. It never resizes: a frame whose size differs from the
// one asked for is refused. The scaler is changed here without a lock, so one converter must not
// be used by two threads at once.
int ArgbConverter::Convert(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width,
                           int height) {
    const AVFrame* f = FrameOf(frame);
    if (!f || !argb || width <= 0 || height <= 0 || f->width != width || f->height != height) {
        return -1;
    }
    // Tested before the other paths, since neither of them is given the transfer function and HDR
    // would come out without tone mapping.
    if (f->format == AV_PIX_FMT_YUV420P10 &&
        tonemap::TransferOf(f->color_trc) != tonemap::Transfer::Sdr) {
        return tonemap::ToSdr(f, argb, stride, true) ? 0 : -1;
    }
    const int space = ColorSpace(f);
    const bool full = FullRange(f);
    // A few threads: the accurate conversion costs about 20 ms a 1080p picture on one in
    // libswscale, a few ms in the fixed-point path.
    const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, 4);
    if (yuvrgb::Takes(f)) {
        return yuvrgb::ToBgra(f, space, full, argb, stride, threads) ? 0 : -1;
    }
    // Everything the context depends on that can change between calls; the target size is left out
    // because it equals the source size by now.
    const int wanted[6] = {f->width, f->height, f->format, space, full ? 1 : 0, stride};
    if (!scaler || !std::equal(std::begin(wanted), std::end(wanted), std::begin(key))) {
        sws_freeContext(scaler);
        // Cleared before the rebuild, so that a key from the freed context cannot match if a step
        // below fails.
        std::fill(std::begin(key), std::end(key), -1);
        scaler = sws_alloc_context();
        if (!scaler) {
            return -1;
        }
        // The options have to be set before sws_init_context, which fixes the conversion from
        // them.
        av_opt_set_int(scaler, "srcw", f->width, 0);
        av_opt_set_int(scaler, "srch", f->height, 0);
        av_opt_set_int(scaler, "src_format", f->format, 0);
        av_opt_set_int(scaler, "dstw", width, 0);
        av_opt_set_int(scaler, "dsth", height, 0);
        av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, 0);
        av_opt_set_int(scaler, "threads", threads, 0);
        if (sws_init_context(scaler, nullptr, nullptr) < 0) {
            sws_freeContext(scaler);
            scaler = nullptr;
            return -1;
        }
        // The source uses the frame's own matrix and range, the RGB side is full range. The last
        // three values are neutral: no brightness change, and contrast and saturation of 1.0 in
        // 16.16 fixed point.
        sws_setColorspaceDetails(scaler, sws_getCoefficients(space), full,
                                 sws_getCoefficients(SWS_CS_ITU601), 1, 0, 1 << 16, 1 << 16);
        std::copy(std::begin(wanted), std::end(wanted), std::begin(key));
    }
    // The caller's pixels as the scaler's target frame (it writes into them, owns nothing).
    AVFrame* target = av_frame_alloc();
    if (!target) {
        return -1;
    }
    target->format = AV_PIX_FMT_BGRA;
    target->width = width;
    target->height = height;
    target->data[0] = argb;
    target->linesize[0] = stride;
    // sws_scale_frame allocates its own picture when the target has no buffer, so without this
    // reference the result would not land in argb.
    target->buf[0] =
        av_buffer_create(argb, static_cast<size_t>(stride) * height, Release, nullptr, 0);
    int r = target->buf[0] ? sws_scale_frame(scaler, target, f) : -1;
    // Drops the buffer reference too, which ends in Release and leaves argb alone.
    av_frame_free(&target);
    return r < 0 ? -1 : 0;
}

int FrameToArgb(const VelaAVFrameWrap& frame, uint8_t* argb, int stride, int width, int height) {
    // One converter per thread needs no lock and reuses its context while frames keep the same
    // format; it is freed when the thread ends.
    thread_local ArgbConverter converter;
    return converter.Convert(frame, argb, stride, width, height);
}

namespace {

// The body needs ALPHA and TONE_MAP defined ahead of it. In toSdr both transfer curves give linear
// light on one scale, where a full signal is 100 for PQ and 10 for HLG, and hdr_peak must be on
// that scale too. One factor, taken from the brightest channel, scales all three and so keeps
// their ratios; a brightest channel equal to hdr_peak comes out as 1.0. The 1e-6 floor keeps black
// from dividing by zero.
const char* const kYuvFragmentBody =
    "uniform sampler2D tex_y;\n"
    "uniform sampler2D tex_u;\n"
    "uniform sampler2D tex_v;\n"
    "#if ALPHA\n"
    "uniform sampler2D tex_a;\n"
    "uniform float alpha_scale;\n"
    "#endif\n"
    "uniform mat3 yuv_matrix;\n"
    "uniform vec3 yuv_offset;\n"
    "#if TONE_MAP\n"
    "uniform float yuv_scale;\n"
    "#endif\n"
    "#if TONE_MAP\n"
    "uniform int hdr_mode;\n"
    "uniform float hdr_peak;\n"
    "uniform bool hdr_bt2020;\n"
    "uniform vec2 chroma_shift;\n"
    "uniform float chroma_last;\n"
    "#endif\n"
    "varying vec2 vTexCoordY;\n"
    "varying vec2 vTexCoordU;\n"
    "varying vec2 vTexCoordV;\n"
    "\n"
    "vec3 yuv2rgb(in vec3 yuv)\n"
    "{\n"
    "  return yuv_matrix * (clamp(yuv, 0.0, 1.0) - yuv_offset);\n"
    "}\n"
    "\n"
    "#if TONE_MAP\n"
    "float pqToLinear(float e) {\n"
    "  float p = pow(max(e, 0.0), 1.0 / 78.84375);\n"
    "  return 100.0 * pow(max(p - 0.8359375, 0.0) / max(18.8515625 - 18.6875 * p, 1e-30),\n"
    "                     1.0 / 0.1593017578125);\n"
    "}\n"
    "\n"
    "float hlgToLinear(float e) {\n"
    "  e = clamp(e, 0.0, 1.5);\n"
    "  float scene = e <= 0.5 ? e * e / 3.0 : (exp((e - 0.55991073) / 0.17883277) + 0.28466892) / "
    "12.0;\n"
    "  return 10.0 * pow(scene, 1.2);\n"
    "}\n"
    "\n"
    "float hable(float x) {\n"
    "  return (x * (x * 0.15 + 0.05) + 0.004) / (x * (x * 0.15 + 0.5) + 0.06) - 0.02 / 0.3;\n"
    "}\n"
    "\n"
    "vec3 toSdr(vec3 rgb) {\n"
    "  vec3 l;\n"
    "  if (hdr_mode == 1) {\n"
    "    l = vec3(pqToLinear(rgb.r), pqToLinear(rgb.g), pqToLinear(rgb.b));\n"
    "  } else {\n"
    "    l = vec3(hlgToLinear(rgb.r), hlgToLinear(rgb.g), hlgToLinear(rgb.b));\n"
    "  }\n"
    "  if (hdr_bt2020) {\n"
    "    l = mat3(1.660491, -0.124550, -0.018151, -0.587641, 1.132900, -0.100579,\n"
    "             -0.072850, -0.008349, 1.118730) * l;\n"
    "  }\n"
    "  float sig = max(max(l.r, l.g), max(l.b, 1e-6));\n"
    "  l *= hable(sig) / hable(hdr_peak) / sig;\n"
    "  return pow(clamp(l, 0.0, 1.0), vec3(1.0 / 2.4));\n"
    "}\n"
    "#endif\n"
    "\n"
    "vec4 yuv2rgbByCoord(in vec2 tcoordY, in vec2 tcoordU, in vec2 tcoordV) {\n"
    "#if TONE_MAP\n"
    "  vec3 yuv = yuv_scale * vec3(\n"
    "    texture2D(tex_y, tcoordY).r,\n"
    "    texture2D(tex_u, vec2(min(tcoordU.x + chroma_shift.x, chroma_last), tcoordU.y)).r,\n"
    "    texture2D(tex_v, vec2(min(tcoordV.x + chroma_shift.x, chroma_last), tcoordV.y)).r);\n"
    "  vec3 rgb = toSdr(yuv2rgb(yuv));\n"
    "#else\n"
    "  vec3 rgb = yuv2rgb(vec3(\n"
    "    texture2D(tex_y, tcoordY).r,\n"
    "    texture2D(tex_u, tcoordU).r,\n"
    "    texture2D(tex_v, tcoordV).r));\n"
    "#endif\n"
    "#if ALPHA\n"
    "  return vec4(rgb, texture2D(tex_a, vec2(tcoordY.x * alpha_scale, tcoordY.y)).r);\n"
    "#else\n"
    "  return vec4(rgb, 1.0);\n"
    "#endif\n"
    "}\n"
    "\n"
    "void main()\n"
    "{\n"
    "  gl_FragColor = yuv2rgbByCoord(vTexCoordY, vTexCoordU, vTexCoordV);\n"
    "}\n";

}  // namespace

// The tone mapping test matches the one in Convert, so both routes treat the same frames as HDR. A
// null frame is Plain.
ShaderKind ShaderKindOf(const VelaAVFrameWrap& frame) {
    const AVFrame* f = FrameOf(frame);
    if (f && f->format == AV_PIX_FMT_YUV420P10 &&
        tonemap::TransferOf(f->color_trc) != tonemap::Transfer::Sdr) {
        return ShaderKind::ToneMap;
    }
    if (f && f->format == AV_PIX_FMT_YUVA420P && f->linesize[3] > 0) {
        return ShaderKind::Alpha;
    }
    return ShaderKind::Plain;
}

// The #version line has to come first in GLSL, and both macros get a value in every variant
// because the body tests them with #if.
std::string YuvFragmentShader(ShaderKind kind) {
    std::string text = "#version 120\n";
    text += kind == ShaderKind::Alpha ? "#define ALPHA 1\n" : "#define ALPHA 0\n";
    text += kind == ShaderKind::ToneMap ? "#define TONE_MAP 1\n" : "#define TONE_MAP 0\n";
    return text + kYuvFragmentBody;
}

// glUniform calls act on the program in use, so this one must be bound before the call. GL ignores
// location -1, the location of a uniform that a variant does not have.
void SetYuvUniforms(GLProgram& program, const VelaAVFrameWrap& frame) {
    const AVFrame* f = FrameOf(frame);
    const int bits = BitsOf(f);
    const YuvToRgb m = YuvToRgbFor(ColorSpace(f), FullRange(f), bits);
    glUniformMatrix3fv(program.uniformLocation("yuv_matrix"), 1, GL_FALSE, m.matrix);
    glUniform3fv(program.uniformLocation("yuv_offset"), 1, m.offset);
    // 16-bit textures read a 10-bit sample as sample / 65535.
    glUniform1f(program.uniformLocation("yuv_scale"), bits == 10 ? 65535.0f / 1023.0f : 1.0f);
    // The same test as for ShaderKind::Alpha; the positive linesize also guards the division
    // below. The ratio turns a position in the luma row into one in an alpha row of another
    // length: with rows of 1984 and 1920 bytes, column 960 goes from 960 / 1984 to 0.5.
    const bool alpha = f && f->format == AV_PIX_FMT_YUVA420P && f->linesize[3] > 0;
    glUniform1f(
        program.uniformLocation("alpha_scale"),
        alpha ? static_cast<float>(f->linesize[0]) / static_cast<float>(f->linesize[3]) : 1.0f);
    const tonemap::Params hdr = bits == 10 && f ? tonemap::ParamsOf(f) : tonemap::Params{};
    // The numbers are a contract with toSdr, which takes 1 as PQ and anything else as HLG.
    const int mode = hdr.transfer == tonemap::Transfer::Pq    ? 1
                     : hdr.transfer == tonemap::Transfer::Hlg ? 2
                                                              : 0;
    glUniform1i(program.uniformLocation("hdr_mode"), mode);
    glUniform1f(program.uniformLocation("hdr_peak"), hdr.peak);
    glUniform1i(program.uniformLocation("hdr_bt2020"), hdr.bt2020 ? 1 : 0);
    // 10-bit chroma is read with linear filtering (as zimg interpolates it), each sample level
    // with the even luma columns: a quarter of a chroma sample to the right of the centre, and
    // no further than the last sample's centre (the row's slack lies beyond).
    float shift = 0.0f, last = 2.0f;
    if (bits == 10 && f->linesize[1] > 0) {
        // linesize is in bytes and a sample takes two. For a 1920 wide picture with 1984-byte
        // chroma rows there are 992 samples, so shift is 0.25 / 992 and last is 959.5 / 992 =
        // 0.967. Odd widths round up to include the last chroma sample.
        const float samples = static_cast<float>(f->linesize[1]) / 2.0f;
        shift = 0.25f / samples;
        last = (static_cast<float>((f->width + 1) / 2) - 0.5f) / samples;
    }
    glUniform2f(program.uniformLocation("chroma_shift"), shift, 0.0f);
    glUniform1f(program.uniformLocation("chroma_last"), last);
}

}  // namespace colour
