#include "common/VelaAVFrameWrap.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
void FreeFrame(AVFrame* f) {
    av_frame_free(&f);
}

// Takes ownership of f; if the control block cannot be allocated, f is freed and the
// exception propagates.
std::shared_ptr<AVFrame> Own(AVFrame* f) {
    if (!f) {
        return {};
    }
    try {
        return std::shared_ptr<AVFrame>(f, FreeFrame);
    } catch (...) {
        av_frame_free(&f);
        throw;
    }
}
}  // namespace

VelaAVFrameWrap::VelaAVFrameWrap(bool allocate) {
    if (allocate) {
        frame_ = Own(av_frame_alloc());
    }
}

VelaAVFrameWrap::VelaAVFrameWrap(int width, int height, int format) {
    AVFrame* f = av_frame_alloc();
    if (!f) {
        return;
    }
    f->width = width;
    f->height = height;
    f->format = format;
    if (av_frame_get_buffer(f, 0) < 0) {
        av_frame_free(&f);
        return;
    }
    frame_ = Own(f);
}

uint8_t* VelaAVFrameWrap::GetData(int plane) const {
    return frame_->data[plane];
}
int VelaAVFrameWrap::GetLineSize(int plane) const {
    return frame_->linesize[plane];
}
int VelaAVFrameWrap::GetWidth() const {
    return frame_->width;
}
int VelaAVFrameWrap::GetHeight() const {
    return frame_->height;
}
int VelaAVFrameWrap::GetFormat() const {
    return frame_->format;
}
