/*
 * Turns decoded pictures into the form the output layout asks for: scaled to fit, flipped, turned
 * and set between black bars, as 8-bit 4:2:0 (with alpha if the source has it), 10-bit 4:2:0 for
 * HDR, or RGBA. Configure sets the layout and the rectangle that Convert works with. Convert hands
 * on a picture that already matches; otherwise it scales the picture and places it in that
 * rectangle. The scaler and the scratch frames are kept between pictures and rebuilt when a size,
 * format or colour property changes, so calls on one object must not overlap.
 */
#include "decoder/FrameConverter.h"

#include <libyuv/planar_functions.h>

#include "common/ToneMap.h"
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr int kYuvOut = AV_PIX_FMT_YUV420P;
constexpr int kYuvAlphaOut = AV_PIX_FMT_YUVA420P;
constexpr int kYuvDeepOut = AV_PIX_FMT_YUV420P10;
constexpr int kRgbaOut = AV_PIX_FMT_RGBA;

bool HasAlpha(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
}

bool IsHdr(const AVFrame* f) {
    return tonemap::TransferOf(f->color_trc) != tonemap::Transfer::Sdr;
}

// The picture's matrix; one that names none is taken as BT.709 from 1280 x 720 up (HD), as
// BT.601 below.
int ColorSpaceOf(const AVFrame* f) {
    if (f->colorspace == AVCOL_SPC_UNSPECIFIED || f->colorspace == AVCOL_SPC_RESERVED) {
        // Either side is enough: 1280 x 534 counts as HD by its width and 960 x 720 by its height,
        // while 720 x 576 gets the BT.601 matrix, which AVCOL_SPC_BT470BG stands for.
        return f->width >= 1280 || f->height >= 720 ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG;
    }
    return f->colorspace;
}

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
    // The format decides only when the frame names no range: a YUVJ420P picture labelled
    // AVCOL_RANGE_MPEG is taken as limited.
    return f->color_range == AVCOL_RANGE_UNSPECIFIED && IsJpegFormat(f->format);
}

// Any angle but these three, negative ones included, means no turn, which agrees with the callers:
// they swap width and height for exactly 90 and 270.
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
    // Below this test, rounding moves the length by at most one, so the result cannot exceed the
    // limit. With a limit of 1080, 1079.5 gives 1080 and 607.5 gives 2 * lround(303.75) = 608.
    if (exact >= limit - 1.0) {
        return limit;
    }
    return std::max(2, 2 * static_cast<int>(std::lround(exact / 2.0)));
}

void FillBlack(AVFrame* f, bool fullRange) {
    if (f->format == kRgbaOut) {
        // The colour is one 32-bit word with alpha in its top byte. Red, green and blue are all
        // zero, so it is opaque black in RGBA order as well as in libyuv's ARGB.
        libyuv::ARGBRect(f->data[0], f->linesize[0], 0, 0, f->width, f->height, 0xff000000u);
        return;
    }
    // Chroma sizes round up, so an odd last column or row still has its chroma sample filled.
    const int cw = (f->width + 1) / 2;
    const int ch = (f->height + 1) / 2;
    if (f->format == kYuvDeepOut) {
        const auto fill = [](uint8_t* plane, int stride, int w, int h, uint16_t v) {
            for (int y = 0; y < h; ++y) {
                auto* row = reinterpret_cast<uint16_t*>(plane + static_cast<ptrdiff_t>(y) * stride);
                std::fill(row, row + w, v);
            }
        };
        // Black and neutral chroma are the 8-bit values times four: 16 becomes 64 and 128 becomes
        // 512. Full range has its black at 0 in both depths.
        fill(f->data[0], f->linesize[0], f->width, f->height, fullRange ? 0 : 64);
        fill(f->data[1], f->linesize[1], cw, ch, 512);
        fill(f->data[2], f->linesize[2], cw, ch, 512);
        return;
    }
    libyuv::SetPlane(f->data[0], f->linesize[0], f->width, f->height, fullRange ? 0 : 16);
    libyuv::SetPlane(f->data[1], f->linesize[1], cw, ch, 128);
    libyuv::SetPlane(f->data[2], f->linesize[2], cw, ch, 128);
    if (f->format == kYuvAlphaOut) {
        libyuv::SetPlane(f->data[3], f->linesize[3], f->width, f->height, 255);  // opaque bars
    }
}

// Flips a plane of 16-bit samples left to right.
void MirrorPlane16(const uint8_t* src, int srcStride, uint8_t* dst, int dstStride, int width,
                   int height) {
    // Strides are in bytes but width is in samples, so each row is found on the byte pointer
    // before the cast. Source and target must be different memory, since reverse_copy does not
    // allow overlap.
    for (int y = 0; y < height; ++y) {
        const auto* s =
            reinterpret_cast<const uint16_t*>(src + static_cast<ptrdiff_t>(y) * srcStride);
        auto* d = reinterpret_cast<uint16_t*>(dst + static_cast<ptrdiff_t>(y) * dstStride);
        std::reverse_copy(s, s + width, d);
    }
}

}  // namespace

FrameConverter::Rect FrameConverter::FitInside(int outputWidth, int outputHeight, int displayWidth,
                                               int displayHeight) {
    // With a size missing there is no shape to keep, so the picture takes the whole output and the
    // divisions below never see a zero.
    if (displayWidth <= 0 || displayHeight <= 0 || outputWidth <= 0 || outputHeight <= 0) {
        return {0, 0, std::max(outputWidth, 0), std::max(outputHeight, 0)};
    }
    // Cross products compare the two shapes exactly, and 64 bits keep them from overflowing. For
    // 1440 x 1080 shown in 1920 x 1080, wide is 1555200 and tall 2073600, so w becomes 1555200 /
    // 1080 = 1440 and the result is {240, 0, 1440, 1080}.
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
    // Offsets are rounded down to even so that Place can halve them exactly for the chroma planes.
    // A height of 606 in 1080 leaves 237, which becomes 236: 236 rows above and 238 below.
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
    if (!PassesThrough(&probe)) {
        // Scaling comes before turning, so a quarter turn needs the rectangle's sides swapped: for
        // a 608 x 1080 rectangle the scaler makes 1080 x 608.
        const bool turned = layout.rotation == 90 || layout.rotation == 270;
        PrepareScaler(&probe, turned ? fit.height : fit.width, turned ? fit.width : fit.height);
    }
}

void FrameConverter::Close() {
    // The layout and the stream's light levels survive Close; only what can be rebuilt is freed.
    // sws_freeContext does not clear the pointer, so that is done by hand.
    sws_freeContext(scaler);
    scaler = nullptr;
    scalerFormat = -1;
    av_frame_free(&scratch);
    av_frame_free(&mirrored);
    av_frame_free(&deep);
}

// Each pointer is either null, which clears that level, or must lead to a whole structure of its
// type, because the full size is read. The bytes are copied, so the caller's may go afterwards.
void FrameConverter::SetStreamLight(const uint8_t* light, const uint8_t* mastering) {
    contentLight.clear();
    masteringDisplay.clear();
    if (light) {
        contentLight.assign(light, light + sizeof(AVContentLightMetadata));
    }
    if (mastering) {
        masteringDisplay.assign(mastering, mastering + sizeof(AVMasteringDisplayMetadata));
    }
}

void FrameConverter::AddStreamLight(AVFrame* picture) const {
    if (!IsHdr(picture)) {
        return;
    }
    const struct {
        AVFrameSideDataType type;
        const std::vector<uint8_t>& bytes;
    } levels[] = {{AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, contentLight},
                  {AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, masteringDisplay}};
    for (const auto& l : levels) {
        // A picture's own metadata wins over the stream's. The same test keeps a level from being
        // added twice to one picture.
        if (l.bytes.empty() || av_frame_get_side_data(picture, l.type)) {
            continue;
        }
        if (AVFrameSideData* sd = av_frame_new_side_data(picture, l.type, l.bytes.size())) {
            std::memcpy(sd->data, l.bytes.data(), l.bytes.size());
        }
    }
}

int FrameConverter::TargetFormat(const AVFrame* picture) const {
    if (layout.rgba) {
        return kRgbaOut;
    }
    // HDR is asked before alpha, so an HDR picture with an alpha channel becomes 10-bit 4:2:0,
    // which has none.
    if (IsHdr(picture)) {
        return kYuvDeepOut;
    }
    return HasAlpha(picture->format) ? kYuvAlphaOut : kYuvOut;
}

bool FrameConverter::PassesThrough(const AVFrame* picture) const {
    const int target = TargetFormat(picture);
    // YUVJ420P counts as the same format because Convert only has to relabel it.
    const bool sameFormat =
        picture->format == target || (target == kYuvOut && picture->format == AV_PIX_FMT_YUVJ420P);
    // For RGBA output this is false even when the source is RGBA already, so Convert can rely on a
    // passed picture being YUV when it labels the range and matrix. The rectangle is checked too:
    // a picture of the output's size may still need bars if its display shape differs.
    return !layout.rgba && layout.rotation == 0 && !layout.mirror && sameFormat &&
           picture->width == layout.outputWidth && picture->height == layout.outputHeight &&
           fit.x == 0 && fit.y == 0 && fit.width == layout.outputWidth &&
           fit.height == layout.outputHeight;
}

bool FrameConverter::PrepareScaler(const AVFrame* picture, int width, int height) {
    const bool full = FullRange(picture);
    const int space = ColorSpaceOf(picture);
    // PQ and HLG pictures for RGBA are scaled in 10 bits, then tone-mapped.
    const int target = layout.rgba && IsHdr(picture) ? kYuvDeepOut : TargetFormat(picture);
    // Range and matrix belong to the key as well as sizes and formats: they are set into the
    // scaler below, so a stream that changes only its colour labels would otherwise be converted
    // with the old ones.
    if (scaler && scalerWidth == picture->width && scalerHeight == picture->height &&
        scalerFormat == picture->format && scalerColorSpace == space &&
        scalerFullRange == static_cast<int>(full) && scalerTarget == target &&
        scalerTargetWidth == width && scalerTargetHeight == height) {
        return true;
    }
    sws_freeContext(scaler);
    scaler = sws_getContext(
        picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), width, height,
        static_cast<AVPixelFormat>(target), SWS_BICUBIC, nullptr, nullptr, nullptr);
    scalerFormat = -1;
    if (!scaler) {
        return false;
    }
    // The picture's own matrix and range in; out, the same for YUV (the effect stage converts
    // with them), RGB in full range for RGBA, and BT.601 limited range for a source in RGB.
    const int* matrix = sws_getCoefficients(space);
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    // The last three arguments are brightness, contrast and saturation; 0 and 1 << 16 (1.0 in
    // 16.16 fixed point) leave them unchanged.
    if (target == kRgbaOut) {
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
    scalerTarget = target;
    scalerTargetWidth = width;
    scalerTargetHeight = height;
    return true;
}

// Returns the frame kept in the given member, reallocated if its size or format differs, or null
// on failure. The converter keeps ownership, and the frame still holds the previous picture, so
// callers must overwrite all of it.
AVFrame* FrameConverter::Reuse(AVFrame*& frame, int width, int height, int format) {
    if (frame && frame->width == width && frame->height == height && frame->format == format) {
        return frame;
    }
    av_frame_free(&frame);
    frame = av_frame_alloc();
    if (!frame) {
        return nullptr;
    }
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame, 0) < 0) {
        // This also nulls the member through the reference, so the return below reports the
        // failure and the next call starts afresh.
        av_frame_free(&frame);
    }
    return frame;
}

void FrameConverter::Place(const AVFrame* scaled, AVFrame* target) {
    const int w = scaled->width;
    const int h = scaled->height;
    const int format = scaled->format;
    const AVFrame* source = scaled;
    // Packed RGBA is a single plane; the 4:2:0 formats have three, plus a full-size alpha plane as
    // the fourth.
    const int planes = format == kRgbaOut ? 1 : format == kYuvAlphaOut ? 4 : 3;
    // Plane p's size: chroma planes (1, 2) at half size.
    const auto planeWidth = [&](int p) { return p == 1 || p == 2 ? (w + 1) / 2 : w; };
    const auto planeHeight = [&](int p) { return p == 1 || p == 2 ? (h + 1) / 2 : h; };
    // The flip is made before the turn, in the picture's unturned orientation. Swapping the two
    // would give another result for quarter turns: it would flip top to bottom instead.
    if (layout.mirror) {
        AVFrame* m = Reuse(mirrored, w, h, format);
        if (!m) {
            return;
        }
        for (int p = 0; p < planes; ++p) {
            if (format == kRgbaOut) {
                // Pixels move as whole four-byte units, so libyuv's ARGB functions serve RGBA
                // without regard to channel order.
                libyuv::ARGBMirror(scaled->data[0], scaled->linesize[0], m->data[0], m->linesize[0],
                                   w, h);
            } else if (format == kYuvDeepOut) {
                MirrorPlane16(scaled->data[p], scaled->linesize[p], m->data[p], m->linesize[p],
                              planeWidth(p), planeHeight(p));
            } else {
                libyuv::MirrorPlane(scaled->data[p], scaled->linesize[p], m->data[p],
                                    m->linesize[p], planeWidth(p), planeHeight(p));
            }
        }
        source = m;
    }
    const libyuv::RotationMode mode = RotationOf(layout.rotation);
    for (int p = 0; p < planes; ++p) {
        const bool chroma = p == 1 || p == 2;
        // The offsets are even, so half of them is the exact chroma position and colour stays
        // aligned with luma.
        const int x = chroma ? fit.x / 2 : fit.x;
        const int y = chroma ? fit.y / 2 : fit.y;
        if (format == kRgbaOut) {
            uint8_t* dst =
                target->data[0] + static_cast<ptrdiff_t>(fit.y) * target->linesize[0] + 4 * fit.x;
            libyuv::ARGBRotate(source->data[0], source->linesize[0], dst, target->linesize[0], w, h,
                               mode);
        } else if (format == kYuvDeepOut) {
            // The offset is in bytes, two for each sample, while RotatePlane_16 counts strides in
            // samples, hence the halved line sizes. The width and height given are those before
            // the turn.
            auto* dst = reinterpret_cast<uint16_t*>(
                target->data[p] + static_cast<ptrdiff_t>(y) * target->linesize[p] + 2 * x);
            libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(source->data[p]),
                                   source->linesize[p] / 2, dst, target->linesize[p] / 2,
                                   planeWidth(p), planeHeight(p), mode);
        } else {
            uint8_t* dst = target->data[p] + static_cast<ptrdiff_t>(y) * target->linesize[p] + x;
            libyuv::RotatePlane(source->data[p], source->linesize[p], dst, target->linesize[p],
                                planeWidth(p), planeHeight(p), mode);
        }
    }
}

VelaAVFrameWrap FrameConverter::Convert(const VelaAVFrameWrap& decoded, AVFrame* picture) {
    if (!picture || picture->width <= 0 || picture->height <= 0 || !picture->data[0]) {
        return VelaAVFrameWrap();
    }
    const bool full = FullRange(picture);
    const bool rgbSource = IsRgb(picture->format);
    // Nothing is scaled on this path; the output gets only its labels and any missing light
    // levels.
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
        if (f->format == AV_PIX_FMT_YUVJ420P) {
            f->format = kYuvOut;
        }
        // Range and matrix are written out even where the decoder left them unspecified, so later
        // stages use the same choice as this converter and need not guess again.
        f->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        f->colorspace = static_cast<AVColorSpace>(ColorSpaceOf(picture));
        AddStreamLight(f);
        return out;
    }

    // The same swap as in Configure; with other sizes here the scaler prepared there would not
    // match and would be rebuilt.
    const bool turned = layout.rotation == 90 || layout.rotation == 270;
    const int scaledWidth = turned ? fit.height : fit.width;
    const int scaledHeight = turned ? fit.width : fit.height;
    if (!PrepareScaler(picture, scaledWidth, scaledHeight)) {
        return VelaAVFrameWrap();
    }
    const int format = TargetFormat(picture);
    VelaAVFrameWrap out(layout.outputWidth, layout.outputHeight, format);
    AVFrame* target = out.GetFrame();
    if (!target || !target->data[0]) {
        return VelaAVFrameWrap();
    }
    // Colour labels and side data (a PQ picture's light levels) go with the picture.
    av_frame_copy_props(target, picture);
    AddStreamLight(target);
    target->best_effort_timestamp = picture->best_effort_timestamp;
    target->pts = picture->pts;
    target->sample_aspect_ratio = AVRational{0, 1};  // square pixels once fitted
    // These labels must describe what PrepareScaler told the scaler to produce: full-range RGB for
    // RGBA, limited BT.601 for a source in RGB, and otherwise the picture's own matrix and range.
    // Change the two together.
    if (layout.rgba) {
        target->colorspace = AVCOL_SPC_RGB;
        target->color_range = AVCOL_RANGE_JPEG;
    } else if (rgbSource) {
        target->colorspace = AVCOL_SPC_BT470BG;
        target->color_range = AVCOL_RANGE_MPEG;
    } else {
        target->colorspace = static_cast<AVColorSpace>(ColorSpaceOf(picture));
        target->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    // When the scaled picture is the whole output, it is written straight into the target, which
    // saves the scratch frame, the black fill and the copy in Place.
    const bool direct = layout.rotation == 0 && !layout.mirror && fit.x == 0 && fit.y == 0 &&
                        fit.width == layout.outputWidth && fit.height == layout.outputHeight;
    AVFrame* scaled = direct ? target : Reuse(scratch, scaledWidth, scaledHeight, format);
    if (!scaled) {
        return VelaAVFrameWrap();
    }
    // The scaler's target is 10-bit YUV in this case, so it cannot write into scaled, which is
    // RGBA; the deep frame holds the step between.
    if (layout.rgba && IsHdr(picture)) {
        // Scaled in 10 bits with the picture's labels, then tone-mapped into RGBA.
        AVFrame* d = Reuse(deep, scaledWidth, scaledHeight, kYuvDeepOut);
        if (!d || sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, d->data,
                            d->linesize) <= 0) {
            return VelaAVFrameWrap();
        }
        // The deep frame is reused and av_frame_copy_props adds side data to what is there, so
        // without this loop the entries would pile up with every picture and old light levels
        // would stay.
        while (d->nb_side_data > 0) {
            av_frame_remove_side_data(d, d->side_data[0]->type);
        }
        av_frame_copy_props(d, picture);
        AddStreamLight(d);
        d->colorspace = static_cast<AVColorSpace>(ColorSpaceOf(picture));
        d->color_range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
        if (!tonemap::ToSdr(d, scaled->data[0], scaled->linesize[0], false)) {
            return VelaAVFrameWrap();
        }
    } else if (sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, scaled->data,
                         scaled->linesize) <= 0) {
        return VelaAVFrameWrap();
    }
    if (direct) {
        return out;
    }
    // Flip, turn or place the scaled picture into its rectangle of the output, black around it.
    FillBlack(target, target->color_range == AVCOL_RANGE_JPEG && !layout.rgba);
    // Has to follow the black fill, which paints the whole output including the picture's
    // rectangle.
    Place(scaled, target);
    return out;
}
