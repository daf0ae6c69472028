#pragma once

#include <cstdint>
#include <memory>

#ifndef VELA_EXPORT
#define VELA_EXPORT __attribute__((visibility("default")))
#endif

struct AVFrame;

// Shared ownership of one decoded AVFrame: the frame type of VelaPlayer::sigCacheFrame.
// Copies share the frame; the last one frees it. A receiver reads the picture through the
// accessors (its planes, line sizes, size and FFmpeg pixel format, an AVPixelFormat value) or,
// with FFmpeg's headers, through GetFrame(); a copy keeps the picture alive after the signal.
class VELA_EXPORT VelaAVFrameWrap {
public:
    // Tag of the constructor that makes a blank frame for a decoder to fill.
    struct BlankFrame {};
    static constexpr BlankFrame kBlankFrame{};

    // An empty wrapper: no frame.
    VelaAVFrameWrap() = default;
    // A blank frame: no buffers, format -1, size 0x0.
    explicit VelaAVFrameWrap(BlankFrame);
    // A frame with its own picture buffers. If allocation fails the wrapper is empty,
    // so scaling into it is never attempted.
    VelaAVFrameWrap(int width, int height, int format);

    VelaAVFrameWrap(const VelaAVFrameWrap&) = default;
    VelaAVFrameWrap& operator=(const VelaAVFrameWrap&) = default;
    VelaAVFrameWrap(VelaAVFrameWrap&&) noexcept = default;
    VelaAVFrameWrap& operator=(VelaAVFrameWrap&&) noexcept = default;
    ~VelaAVFrameWrap() = default;

    // The frame, or null for an empty wrapper. The accessors below need a frame.
    AVFrame* GetFrame() const { return frame.get(); }
    uint8_t* GetData(int plane) const;
    int GetLineSize(int plane) const;
    int GetWidth() const;
    int GetHeight() const;
    int GetFormat() const;

private:
    std::shared_ptr<AVFrame> frame;
};
