#include "common/VelaAVFrameWrap.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
void FreeFrame(AVFrame* f) {
    av_frame_free(&f);
}

// Takes ownership of f; if the control block cannot be allocated, the shared pointer's
// constructor frees f (with the deleter) and the exception propagates.
std::shared_ptr<AVFrame> Own(AVFrame* f) {
    if (!f) {
        return {};
    }
    return std::shared_ptr<AVFrame>(f, FreeFrame);
}
}  // namespace

VelaAVFrameWrap::VelaAVFrameWrap(BlankFrame) : frame(Own(av_frame_alloc())) {}

VelaAVFrameWrap::VelaAVFrameWrap(int width, int height, int format) {
    AVFrame* f = av_frame_alloc();
    if (!f) {
        return;
    }
    f->width = width;
    f->height = height;
    f->format = format;
    // Sizes the planes from the width, height and format set above, so those come first; 0 lets
    // libavutil choose the alignment.
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return;
    }
    frame = Own(f);
}

uint8_t* VelaAVFrameWrap::GetData(int plane) const {
    return frame->data[plane];
}
int VelaAVFrameWrap::GetLineSize(int plane) const {
    return frame->linesize[plane];
}
int VelaAVFrameWrap::GetWidth() const {
    return frame->width;
}
int VelaAVFrameWrap::GetHeight() const {
    return frame->height;
}
int VelaAVFrameWrap::GetFormat() const {
    return frame->format;
}
