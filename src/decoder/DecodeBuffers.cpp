#include "decoder/DecodeBuffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VELA_BUFFERS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELA_BUFFERS_ASAN 1
#endif
#endif
#ifdef VELA_BUFFERS_ASAN
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Planes and pictures start on this: FFmpeg's widest vectors (AVX-512) and its STRIDE_ALIGN.
constexpr size_t kAlign = 64;
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
// Pictures per mapping: few system calls, and little left unused at the end of a pool.
constexpr size_t kPicturesPerMapping = 8;

#ifdef VELA_BUFFERS_ASAN
// Under AddressSanitizer each picture is followed by this much poisoned memory, and what lies
// between its planes beyond each one's padding is poisoned too, so that a read past a plane is
// reported as it would be past the default's allocation for it.
constexpr size_t kRedZone = 256;
#else
constexpr size_t kRedZone = 0;
#endif

std::atomic<size_t> mappedBytes{0};
std::atomic<size_t> residentBytes{0};  // pictures handed out or spare
std::atomic<bool> enabled{true};

size_t AlignUp(size_t n, size_t to) {
    return (n + to - 1) / to * to;
}

// Anonymous memory of `bytes` (a multiple of the page size), zero as the system maps it.
uint8_t* Map(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// Faults in the pages of [from, from + bytes) in one call: the system's per-page work stays,
// the trap into the kernel for each 4 KiB page goes. Advice only: where the system has no
// MADV_POPULATE_WRITE (before Linux 5.14) the pages come as the codec first writes them.
void Populate(uint8_t* from, size_t bytes) {
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(from) / page * page;
    const uintptr_t end = AlignUp(reinterpret_cast<uintptr_t>(from) + bytes, page);
    madvise(reinterpret_cast<void*>(start), end - start, kPopulateWrite);
}

struct Arena;

// One mapping, cut into pictures.
struct Mapping {
    Arena* arena;
    uint8_t* base;
    size_t bytes;
    size_t live;  // pictures cut from it and not given back to the system (arena->lock)
};

struct Slot {
    Mapping* mapping;
    uint8_t* picture;
};

// The memory of one shape of picture: mappings of `perMapping` pictures of `slot` bytes each (of
// one when the address space has no room for more), cut in turn. A picture released comes back to
// `spare` for the codec to decode into again; beyond kSpare of them it goes back to the system (its
// pages discarded), so that frames let go of (by the frame cache, by reverse play) do not stay
// resident here. A mapping goes back to the system when none of its pictures is left and no more
// are cut from it; the arena itself once it is let go and its last picture has come back.
struct Arena {
    size_t slot = 0;
    size_t pictureBytes = 0;  // what a buffer holds (the shape's bytes)
    size_t perMapping = 0;
    size_t mappingBytes = 0;
    // Each plane's stretch of a picture, its padding included: [from, to).
    size_t planeFrom[4] = {};
    size_t planeTo[4] = {};
    std::mutex lock;
    Mapping* current = nullptr;  // the one pictures are cut from (lock)
    size_t used = 0;             // pictures cut from current (lock)
    std::vector<Slot> spare;     // lock: released pictures kept for reuse
    size_t handedOut = 0;        // lock: pictures in buffers not yet released
    bool letGo = false;          // lock: the pool was let go; nothing is kept for reuse
};

// Released pictures a pool keeps for its codec to decode into again: enough for the pictures
// a codec lets go at a time in steady decoding, so that they are not faulted in anew.
constexpr size_t kSpare = 8;

// Under AddressSanitizer, a picture's memory outside its planes is poisoned as it is cut.
void Poison(const Arena* a, uint8_t* picture) {
#ifdef VELA_BUFFERS_ASAN
    ASAN_POISON_MEMORY_REGION(picture, a->slot);
    for (int i = 0; i < 4; ++i) {
        if (a->planeTo[i] > a->planeFrom[i]) {
            ASAN_UNPOISON_MEMORY_REGION(picture + a->planeFrom[i], a->planeTo[i] - a->planeFrom[i]);
        }
    }
#else
    (void)a;
    (void)picture;
#endif
}

void Unmap(Mapping* m) {
#ifdef VELA_BUFFERS_ASAN
    // The addresses may be mapped again, by anyone.
    ASAN_UNPOISON_MEMORY_REGION(m->base, m->bytes);
#endif
    munmap(m->base, m->bytes);
    mappedBytes.fetch_sub(m->bytes, std::memory_order_relaxed);
    delete m;
}

// A picture goes back to the system: its mapping when it was the mapping's last, else the
// whole pages inside the picture. Needs a->lock.
void GiveBackLocked(Arena* a, const Slot& s) {
    residentBytes.fetch_sub(a->slot, std::memory_order_relaxed);
    if (--s.mapping->live == 0 && s.mapping != a->current) {
        Unmap(s.mapping);
        return;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = AlignUp(reinterpret_cast<uintptr_t>(s.picture), page);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(s.picture) + a->slot) / page * page;
    if (to > from) {
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

void FreeArena(Arena* a) {
    if (a->current) {
        Unmap(a->current);
    }
    delete a;
}

// The free callback of a picture's buffer (any thread).
void ReleasePicture(void* opaque, uint8_t* picture) {
    auto* m = static_cast<Mapping*>(opaque);
    Arena* a = m->arena;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(a->lock);
        --a->handedOut;
        if (!a->letGo && a->spare.size() < kSpare) {
            a->spare.push_back({m, picture});
        } else {
            GiveBackLocked(a, {m, picture});
        }
        last = a->letGo && a->handedOut == 0;
    }
    if (last) {
        FreeArena(a);
    }
}

// A buffer for one picture: a spare one, else one cut anew (`*cut` set: its pages are not
// faulted in yet). Null when memory runs out.
AVBufferRef* TakePicture(Arena* a, bool* cut) {
    std::lock_guard<std::mutex> guard(a->lock);
    Slot s{};
    *cut = a->spare.empty();
    if (!*cut) {
        s = a->spare.back();
        a->spare.pop_back();
    } else {
        if (!a->current || a->used * a->slot + a->slot > a->current->bytes) {
            // A mapping of several pictures, or of this one alone when the address space left
            // has no room for more.
            size_t bytes = a->mappingBytes;
            uint8_t* base = Map(bytes);
            if (!base) {
                const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
                bytes = AlignUp(a->slot, page);
                base = Map(bytes);
            }
            if (!base) {
                return nullptr;
            }
            auto* m = new (std::nothrow) Mapping{a, base, bytes, 0};
            if (!m) {
                munmap(base, bytes);
                return nullptr;
            }
            mappedBytes.fetch_add(m->bytes, std::memory_order_relaxed);
            Mapping* full = a->current;
            a->current = m;
            a->used = 0;
            if (full && full->live == 0) {
                Unmap(full);
            }
        }
        s = {a->current, a->current->base + a->used * a->slot};
        Poison(a, s.picture);
        ++a->used;
        ++s.mapping->live;
        residentBytes.fetch_add(a->slot, std::memory_order_relaxed);
    }
    AVBufferRef* ref = av_buffer_create(s.picture, a->pictureBytes, ReleasePicture, s.mapping, 0);
    if (!ref) {
        a->spare.push_back(s);  // kept for the next picture (the pool was not let go)
        return nullptr;
    }
    ++a->handedOut;
    return ref;
}

// The pool is let go: its spare pictures go back to the system, the rest as they are
// released, and the arena with the last of them.
void LetGo(Arena* a) {
    if (!a) {
        return;
    }
    bool none = false;
    {
        std::lock_guard<std::mutex> guard(a->lock);
        a->letGo = true;
        for (const Slot& s : a->spare) {
            GiveBackLocked(a, s);
        }
        a->spare.clear();
        none = a->handedOut == 0;
    }
    if (none) {
        FreeArena(a);
    }
}

}  // namespace

bool DecodeBuffers::Attach(AVCodecContext* codec) {
    if (!enabled.load(std::memory_order_relaxed) || !codec || !codec->codec ||
        codec->codec_type != AVMEDIA_TYPE_VIDEO ||
        !(codec->codec->capabilities & AV_CODEC_CAP_DR1) || codec->hw_device_ctx ||
        codec->hw_frames_ctx) {
        return false;
    }
    codec->opaque = this;
    codec->get_buffer2 = GetBuffer;
#if LIBAVCODEC_VERSION_MAJOR < 60
    // Frame threads refuse a callback not marked thread-safe until FFmpeg 6 takes every one
    // to be.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    codec->thread_safe_callbacks = 1;
#pragma GCC diagnostic pop
#endif
    return true;
}

void DecodeBuffers::Release() {
    std::lock_guard<std::mutex> guard(lock);
    LetGo(static_cast<Arena*>(pool));
    pool = nullptr;
    shape = Shape{};
}

size_t DecodeBuffers::MappedBytes() {
    return mappedBytes.load(std::memory_order_relaxed);
}

size_t DecodeBuffers::ResidentBytes() {
    return residentBytes.load(std::memory_order_relaxed);
}

void DecodeBuffers::SetEnabled(bool on) {
    enabled.store(on, std::memory_order_relaxed);
}

bool DecodeBuffers::Measure(AVCodecContext* avctx, const AVFrame* frame, Shape* s) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || format != avctx->pix_fmt || frame->width <= 0 || frame->height <= 0 ||
        (desc->flags &
         (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
        return false;
    }
    // As the default: the codec's aligned size, then the width widened until every plane's
    // line meets its alignment (lines are not aligned one by one: codecs rely on the planes'
    // lines keeping their ratios).
    int w = frame->width;
    int h = frame->height;
    // FFmpeg sets the first four (the planes' alignments).
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(avctx, &w, &h, align);
    int linesize[4];
    for (;;) {
        if (w <= 0 || w > (1 << 28) || av_image_fill_linesizes(linesize, format, w) < 0) {
            return false;
        }
        bool aligned = true;
        for (int i = 0; i < 4; ++i) {
            aligned = aligned && (align[i] <= 0 || linesize[i] % align[i] == 0);
        }
        if (aligned) {
            break;
        }
        w += w & ~(w - 1);
    }
    ptrdiff_t lines[4];
    size_t sizes[4];
    std::copy(linesize, linesize + 4, lines);
    if (av_image_fill_plane_sizes(sizes, format, h, lines) < 0) {
        return false;
    }
    // Each plane is followed by the default's padding (16 + STRIDE_ALIGN - 1 bytes), which
    // codecs' vector code reads and may write past a plane's last line.
    const size_t stride = std::max<size_t>(
        kAlign, static_cast<size_t>(*std::max_element(align, align + AV_NUM_DATA_POINTERS)));
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        s->linesize[i] = sizes[i] ? linesize[i] : 0;
        s->planeBytes[i] = sizes[i];
        s->offset[i] = at;
        if (sizes[i]) {
            if (sizes[i] > INT_MAX) {
                return false;
            }
            at = AlignUp(at + sizes[i] + 16 + stride - 1, kAlign);
            s->padding = 16 + stride - 1;
        }
    }
    s->bytes = at;
    s->format = frame->format;
    s->width = frame->width;
    s->height = frame->height;
    return at > 0;
}

void* DecodeBuffers::PoolFor(AVCodecContext* avctx, const AVFrame* frame) {
    if (shape.format == frame->format && shape.width == frame->width &&
        shape.height == frame->height) {
        return pool;
    }
    Shape next;
    Arena* made = nullptr;
    if (Measure(avctx, frame, &next)) {
        made = new (std::nothrow) Arena;
        if (made) {
            made->slot = AlignUp(next.bytes + kRedZone, kAlign);
            made->pictureBytes = next.bytes;
            for (int i = 0; i < 4; ++i) {
                if (next.planeBytes[i]) {
                    made->planeFrom[i] = next.offset[i];
                    made->planeTo[i] = next.offset[i] + next.planeBytes[i] + next.padding;
                }
            }
            const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
            made->mappingBytes = AlignUp(made->slot * kPicturesPerMapping, page);
            made->perMapping = made->mappingBytes / made->slot;
        }
    }
    if (!made) {
        // The default serves this format and size.
        next = Shape{};
        next.format = frame->format;
        next.width = frame->width;
        next.height = frame->height;
    }
    // Pictures of the previous shape keep their arena until they are released.
    LetGo(static_cast<Arena*>(pool));
    pool = made;
    shape = next;
    return pool;
}

int DecodeBuffers::GetBuffer(AVCodecContext* avctx, AVFrame* frame, int flags) {
    auto* self = static_cast<DecodeBuffers*>(avctx->opaque);
    if (!self || avctx->hw_frames_ctx || avctx->codec_type != AVMEDIA_TYPE_VIDEO) {
        return avcodec_default_get_buffer2(avctx, frame, flags);
    }
    AVBufferRef* ref = nullptr;
    bool ours = false;
    bool cut = false;
    Shape s;
    {
        std::lock_guard<std::mutex> guard(self->lock);
        if (void* arena = self->PoolFor(avctx, frame)) {
            ours = true;
            ref = TakePicture(static_cast<Arena*>(arena), &cut);
            s = self->shape;
        }
    }
    if (!ours) {
        return avcodec_default_get_buffer2(avctx, frame, flags);
    }
    if (!ref) {
        return AVERROR(ENOMEM);
    }
    if (cut) {
        // Outside the pool's lock: the other frame threads take their pictures meanwhile.
        Populate(ref->data, ref->size);
    }
    frame->buf[0] = ref;
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        const bool plane = i < 4 && s.planeBytes[i] > 0;
        frame->data[i] = plane ? ref->data + s.offset[i] : nullptr;
        frame->linesize[i] = plane ? s.linesize[i] : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}
