/*
 * Turns decoded pictures into output frames of one configured size, as 4:2:0 or RGBA, fitted
 * inside the output with black around them. Configure must come first, since it stores the layout
 * and fit that Convert relies on. Convert then takes the cheapest route that works: it relabels a
 * picture that already matches, scales straight into the output, or scales into a scratch frame
 * and turns or places that. The scaler and scratch frame are kept between calls without a lock, so
 * calls on one object must not overlap.
 */
#include "decoder/FrameConverter.h"

#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kYuvOut = AV_PIX_FMT_YUV420P;
constexpr int kRgbaOut = AV_PIX_FMT_RGBA;

// A format without a descriptor counts as not RGB and is handled as YUV.
bool IsRgb(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

bool IsJpegFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
           format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P ||
           format == AV_PIX_FMT_YUVJ411P;
}

// The picture's samples are full range: the frame says so, or its format is a JPEG one.
bool FullRange(const AVFrame* f) {
    if (f->color_range == AVCOL_RANGE_JPEG) {
        return true;
    }
    // An explicit limited-range tag wins over the format: YUVJ420P marked AVCOL_RANGE_MPEG gives
    // false.
    return f->color_range == AVCOL_RANGE_UNSPECIFIED && IsJpegFormat(f->format);
}

libyuv::RotationMode RotationOf(int degrees) {
    switch (degrees) {
        case 90:
            return libyuv::kRotate90;
        case 180:
            return libyuv::kRotate180;
        case 270:
            return libyuv::kRotate270;
        default:
            return libyuv::kRotate0;
    }
}

// The nearest even length to `exact`, at least 2; the whole `limit` (which may be odd) when
// that is as near.
int EvenWithin(double exact, int limit) {
    // With a limit of 1080, 1079.2 gives 1080, while 1078.9 goes on to the rounding and gives
    // 1078, so the result never exceeds a positive limit.
    if (exact >= limit - 1.0) {
        return limit;
    }
    return std::max(2, 2 * static_cast<int>(std::lround(exact / 2.0)));
}

// Black luma is 0 in full range and 16 in limited range; chroma 128 is neutral in both. Chroma
// sizes round up, so a width of 5 has 3 samples. The RGBA constant is opaque black.
void FillBlack(AVFrame* f, bool fullRange) {
    if (f->format == kRgbaOut) {
        libyuv::ARGBRect(f->data[0], f->linesize[0], 0, 0, f->width, f->height, 0xff000000u);
        return;
    }
    const int cw = (f->width + 1) / 2;
    const int ch = (f->height + 1) / 2;
    libyuv::SetPlane(f->data[0], f->linesize[0], f->width, f->height, fullRange ? 0 : 16);
    libyuv::SetPlane(f->data[1], f->linesize[1], cw, ch, 128);
    libyuv::SetPlane(f->data[2], f->linesize[2], cw, ch, 128);
}

}  // namespace

// Landscape 1920x1080 in a 1080x1920 output: wide is 3686400 and tall 1166400, so the width stays
// 1080, the height is 607.5 rounded to 608, and the rectangle starts at y = 656.
FrameConverter::Rect FrameConverter::FitInside(int outputWidth, int outputHeight, int displayWidth,
                                               int displayHeight) {
    // Without a usable size there is no ratio to keep, so the picture fills the output; negative
    // output sizes become 0.
    if (displayWidth <= 0 || displayHeight <= 0 || outputWidth <= 0 || outputHeight <= 0) {
        return {0, 0, std::max(outputWidth, 0), std::max(outputHeight, 0)};
    }
    // Comparing cross products in 64 bits tests the two aspect ratios exactly, with no division
    // and no int overflow.
    const int64_t wide = static_cast<int64_t>(displayWidth) * outputHeight;
    const int64_t tall = static_cast<int64_t>(displayHeight) * outputWidth;
    int w = outputWidth;
    int h = outputHeight;
    if (wide > tall) {
        // Wider than the output: full width, bars above and below.
        h = EvenWithin(static_cast<double>(tall) / displayWidth, outputHeight);
    } else if (wide < tall) {
        w = EvenWithin(static_cast<double>(wide) / displayHeight, outputWidth);
    }
    // Offsets are rounded down to even because 4:2:0 chroma has one sample per two pixels: a gap
    // of 237 becomes 236, and Convert can halve it exactly.
    return {((outputWidth - w) / 2) & ~1, ((outputHeight - h) / 2) & ~1, w, h};
}

void FrameConverter::Configure(const Layout& wanted, int width, int height, int format) {
    Close();
    layout = wanted;
    fit = FitInside(layout.outputWidth, layout.outputHeight, layout.displayWidth,
                    layout.displayHeight);
    AVFrame probe{};
    probe.width = width;
    probe.height = height;
    probe.format = format;
    probe.color_range = AVCOL_RANGE_UNSPECIFIED;
    probe.colorspace = AVCOL_SPC_UNSPECIFIED;
    // Builds the scaler ahead of the first picture. The probe has no colour tags, so a picture
    // with a different colour space or range makes Convert build it again. A failure here is
    // ignored because Convert tries again.
    if (!PassesThrough(&probe)) {
        const bool turned = layout.rotation == 90 || layout.rotation == 270;
        PrepareScaler(&probe, turned ? fit.height : fit.width, turned ? fit.width : fit.height);
    }
}

void FrameConverter::Close() {
    sws_freeContext(scaler);
    scaler = nullptr;
    // No real format is -1, so PrepareScaler cannot match the old settings.
    scalerFormat = -1;
    av_frame_free(&scratch);
}

bool FrameConverter::PassesThrough(const AVFrame* picture) const {
    return !layout.rgba && layout.rotation == 0 &&
           (picture->format == AV_PIX_FMT_YUV420P || picture->format == AV_PIX_FMT_YUVJ420P) &&
           picture->width == layout.outputWidth && picture->height == layout.outputHeight &&
           fit.x == 0 && fit.y == 0 && fit.width == layout.outputWidth &&
           fit.height == layout.outputHeight;
}

bool FrameConverter::PrepareScaler(const AVFrame* picture, int width, int height) {
    const bool full = FullRange(picture);
    const int space = picture->colorspace;
    // The key leaves out layout.rgba, which also decides the scaler's output format; Configure
    // covers that by closing the scaler whenever it sets a layout.
    if (scaler && scalerWidth == picture->width && scalerHeight == picture->height &&
        scalerFormat == picture->format && scalerColorSpace == space &&
        scalerFullRange == static_cast<int>(full) && scalerTargetWidth == width &&
        scalerTargetHeight == height) {
        return true;
    }
    sws_freeContext(scaler);
    const int target = layout.rgba ? kRgbaOut : kYuvOut;
    scaler = sws_getContext(
        picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), width, height,
        static_cast<AVPixelFormat>(target), SWS_BICUBIC, nullptr, nullptr, nullptr);
    // The key is cleared here and filled in only after the scaler exists, so a failed attempt is
    // never taken for a match.
    scalerFormat = -1;
    if (!scaler) {
        return false;
    }
    // The picture's own matrix and range in; out, the same for YUV (the effect stage converts
    // with them), RGB in full range for RGBA, and BT.601 limited range for a source in RGB.
    const int* matrix = sws_getCoefficients(space);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    if (layout.rgba) {
        sws_setColorspaceDetails(scaler, matrix, full, bt601, 1, 0, 1 << 16, 1 << 16);
    } else if (IsRgb(picture->format)) {
        sws_setColorspaceDetails(scaler, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
    } else {
        sws_setColorspaceDetails(scaler, matrix, full, matrix, full, 0, 1 << 16, 1 << 16);
    }
    scalerWidth = picture->width;
    scalerHeight = picture->height;
    scalerFormat = picture->format;
    scalerColorSpace = space;
    scalerFullRange = full;
    scalerTargetWidth = width;
    scalerTargetHeight = height;
    return true;
}

// The frame stays owned by the converter and is overwritten by the next picture of the same size,
// so it must not be handed out.
AVFrame* FrameConverter::Scratch(int width, int height) {
    const int format = layout.rgba ? kRgbaOut : kYuvOut;
    if (scratch && scratch->width == width && scratch->height == height &&
        scratch->format == format) {
        return scratch;
    }
    av_frame_free(&scratch);
    scratch = av_frame_alloc();
    if (!scratch) {
        return nullptr;
    }
    scratch->width = width;
    scratch->height = height;
    scratch->format = format;
    if (av_frame_get_buffer(scratch, 0) < 0) {
        // av_frame_free also nulls the pointer, so the caller gets null and the next call
        // allocates afresh.
        av_frame_free(&scratch);
    }
    return scratch;
}

VelaAVFrameWrap FrameConverter::Convert(const VelaAVFrameWrap& decoded, AVFrame* picture) {
    if (!picture || picture->width <= 0 || picture->height <= 0 || !picture->data[0]) {
        return VelaAVFrameWrap();
    }
    // Read before the format is relabelled below: an untagged YUVJ420P picture is known to be full
    // range only by its format.
    const bool full = FullRange(picture);
    const bool rgbSource = IsRgb(picture->format);
    if (PassesThrough(picture)) {
        VelaAVFrameWrap out = decoded;
        if (picture != decoded.GetFrame()) {
            // A reused frame (the hardware transfer target): hand on a reference of its buffers.
            out = VelaAVFrameWrap(VelaAVFrameWrap::kBlankFrame);
            if (!out.GetFrame() || av_frame_ref(out.GetFrame(), picture) < 0) {
                return VelaAVFrameWrap();
            }
        }
        AVFrame* f = out.GetFrame();
        // The JPEG variant lays out its planes exactly as 4:2:0 does: only its label changes.
        f->format = kYuvOut;
        // Keeps in the tag what the format no longer tells; an untagged plain YUV420P picture
        // becomes limited range.
        f->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        return out;
    }

    // The fit describes the picture after turning, but scaling happens before it, so a quarter
    // turn swaps the sides: a 1080x1920 fit is scaled as 1920x1080.
    const bool turned = layout.rotation == 90 || layout.rotation == 270;
    const int scaledWidth = turned ? fit.height : fit.width;
    const int scaledHeight = turned ? fit.width : fit.height;
    if (!PrepareScaler(picture, scaledWidth, scaledHeight)) {
        return VelaAVFrameWrap();
    }
    const int format = layout.rgba ? kRgbaOut : kYuvOut;
    VelaAVFrameWrap out(layout.outputWidth, layout.outputHeight, format);
    AVFrame* target = out.GetFrame();
    if (!target || !target->data[0]) {
        return VelaAVFrameWrap();
    }
    target->best_effort_timestamp = picture->best_effort_timestamp;
    target->pts = picture->pts;
    // These tags must agree with the conversion PrepareScaler set up, or later stages would read
    // the colours with the wrong matrix or range.
    if (layout.rgba) {
        target->colorspace = AVCOL_SPC_RGB;
        target->color_range = AVCOL_RANGE_JPEG;
    } else if (rgbSource) {
        target->colorspace = AVCOL_SPC_BT470BG;
        target->color_range = AVCOL_RANGE_MPEG;
    } else {
        target->colorspace = picture->colorspace;
        target->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    // With no turn and no bars the scaler can write into the output itself, which saves the
    // scratch frame and a second pass over the pixels.
    const bool direct = layout.rotation == 0 && fit.x == 0 && fit.y == 0 &&
                        fit.width == layout.outputWidth && fit.height == layout.outputHeight;
    AVFrame* scaled = direct ? target : Scratch(scaledWidth, scaledHeight);
    if (!scaled) {
        return VelaAVFrameWrap();
    }
    if (sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, scaled->data,
                  scaled->linesize) <= 0) {
        return VelaAVFrameWrap();
    }
    if (direct) {
        return out;
    }
    // Turn or place the scaled picture into its rectangle of the output, black around it.
    FillBlack(target, target->color_range == AVCOL_RANGE_JPEG && !layout.rgba);
    const libyuv::RotationMode mode = RotationOf(layout.rotation);
    if (layout.rgba) {
        // Each RGBA pixel takes 4 bytes, hence 4 * fit.x. ARGBRotate moves whole pixels, so the
        // channel order does not matter.
        uint8_t* dst =
            target->data[0] + static_cast<ptrdiff_t>(fit.y) * target->linesize[0] + 4 * fit.x;
        libyuv::ARGBRotate(scaled->data[0], scaled->linesize[0], dst, target->linesize[0],
                           scaledWidth, scaledHeight, mode);
        return out;
    }
    uint8_t* dy = target->data[0] + static_cast<ptrdiff_t>(fit.y) * target->linesize[0] + fit.x;
    uint8_t* du =
        target->data[1] + static_cast<ptrdiff_t>(fit.y / 2) * target->linesize[1] + fit.x / 2;
    uint8_t* dv =
        target->data[2] + static_cast<ptrdiff_t>(fit.y / 2) * target->linesize[2] + fit.x / 2;
    // The sizes passed are those before the turn; after a quarter turn the result covers fit.width
    // by fit.height. Without a turn, kRotate0 just copies the picture between its bars.
    libyuv::I420Rotate(scaled->data[0], scaled->linesize[0], scaled->data[1], scaled->linesize[1],
                       scaled->data[2], scaled->linesize[2], dy, target->linesize[0], du,
                       target->linesize[1], dv, target->linesize[2], scaledWidth, scaledHeight,
                       mode);
    return out;
}
