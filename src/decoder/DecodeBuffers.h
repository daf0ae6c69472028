#pragma once

#include <cstddef>
#include <mutex>

struct AVCodecContext;
struct AVFrame;

// Picture buffers for software video decoding, in place of FFmpeg's default get_buffer2.
//
// The default pool allocates each new buffer with av_buffer_allocz: a memset over memory new to
// the process, which traps into the kernel once per 4 KiB page it touches. While the frame
// cache fills, every decoded picture is a new buffer (the cache keeps references, no copies),
// so that cost comes with every frame. These buffers have the default's layout
// (avcodec_align_dimensions2, its line alignment and the padding codecs read past each plane),
// all planes of a picture in one buffer, cut from anonymous mappings of several pictures each;
// a new picture's pages are faulted in with one call (MADV_POPULATE_WRITE) and never memset.
// A new buffer is zero as the system maps it, exactly as the default's zeroed one is; a
// recycled one holds an earlier picture of the same pool, as the default's does. Nothing else
// ever reaches a buffer: mappings are never shared between pools or reused. Unlike the
// default's pool, which keeps every buffer ever released until it is let go, only a few
// released pictures are kept for reuse; the others go back to the system at once, so memory
// that the frame cache or reverse play let go of does not stay with the process.
//
// Hardware frames, codecs that do not allocate through get_buffer2 (no AV_CODEC_CAP_DR1) and
// paletted, bitstream or hardware pixel formats keep avcodec_default_get_buffer2.
//
// Threads: FFmpeg's frame threads call the callback from their own threads; `lock` guards the
// pool and its shape, and each pool has a lock of its own (taken inside `lock`, or alone). Pictures
// are released on any thread and may outlive the codec and this object: a pool's mappings go back
// to the system once it is let go and its last picture is released.
class DecodeBuffers {
public:
    DecodeBuffers() = default;
    ~DecodeBuffers() { Release(); }
    DecodeBuffers(const DecodeBuffers&) = delete;
    DecodeBuffers& operator=(const DecodeBuffers&) = delete;

    // Makes `codec` (allocated, not yet opened) take its pictures from here when it decodes in
    // software into buffers it asks for; false (and the codec left as it was) otherwise. The
    // object must outlive the codec.
    bool Attach(AVCodecContext* codec);
    // Lets the pool go, after the codec was freed.
    void Release();

    // The bytes of all pools' mappings in the process (tests, benchmarks). Any thread.
    static size_t MappedBytes();
    // The bytes of the pictures not given back to the system: in buffers, or kept for reuse
    // (tests, benchmarks). Any thread.
    static size_t ResidentBytes();
    // Off: Attach declines, so codecs opened afterwards use the default (benchmarks compare
    // the two). Any thread.
    static void SetEnabled(bool on);
    // The get_buffer2 callback (avctx->opaque is the object).
    static int GetBuffer(AVCodecContext* avctx, AVFrame* frame, int flags);

private:
    // Where each plane of a picture lies in its buffer.
    struct Shape {
        int format = -1;
        int width = 0;
        int height = 0;
        int linesize[4] = {};
        size_t offset[4] = {};
        size_t planeBytes[4] = {};  // 0: no such plane
        size_t padding = 0;         // after each plane
        size_t bytes = 0;           // the whole buffer
    };
    // The default's layout for the frame's format and size; false for a format the default
    // should serve.
    static bool Measure(AVCodecContext* avctx, const AVFrame* frame, Shape* shape);
    // The pool for the frame's format and size (made or replaced when they change); null when
    // the default serves it. Needs lock.
    void* PoolFor(AVCodecContext* avctx, const AVFrame* frame);

    std::mutex lock;
    void* pool = nullptr;  // lock; the pool's memory (an arena); null: none yet, or the default
                           // serves `shape`
    Shape shape;           // lock; what pool serves (format -1: nothing yet)
};
