#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/VelaAVFrameWrap.h"

// Decoded frames kept for steps and seeks, keyed by (decoder, frame time), with what is known
// of their order: which frame a decoder produced just before which. Frames are references of
// the decoded buffers (av_frame_ref, no pixel copy), so a frame taken from here has the very
// pixels decoding gave. The pixels are bounded in bytes; when over the limit, the frames
// farthest from the playhead go first (another decoder's before the playhead decoder's). The
// order links are kept without pixels too (bounded in number), so a step knows its target's
// time even when its pixels were let go.
//
// Room may be reserved for frames kept elsewhere under the same budget (reverse play's
// segments): the cache's own frames then make way, so that both together stay within the limit.
//
// Threads: any; one lock guards everything. New references are made outside it, and evicted
// frames are let go after it.
class FrameCache {
public:
    using Key = const void*;  // the decoder

    static constexpr int64_t kDefaultLimitBytes = 512LL * 1024 * 1024;
    // Under an address-space limit, the least of it kept free for decoding (or an eighth of
    // the limit, if more): the cache's frames make way when less is left.
    static constexpr size_t kAddressSpaceKept = size_t{128} << 20;

    // 0 turns the cache off and lets every frame go.
    void SetLimit(int64_t bytes);
    bool Enabled() const;
    int64_t Limit() const;
    int64_t Bytes() const;
    int64_t Frames() const;
    // Bytes held elsewhere under this budget, in one of two rooms set independently (reverse
    // play's frames held, set by the thread that changes them, and the segment its worker is
    // decoding); 0 lets a room go. The cache's own frames farthest from the playhead go until
    // they and the rooms together fit.
    enum class Room { Held, Building };
    void Reserve(int64_t bytes, Room room = Room::Held);
    // Both rooms at once (a segment decoded moves into the frames held).
    void Reserve(int64_t held, int64_t building);
    // The most the cache's frames and the room reserved came to together, after eviction,
    // since the limit was last set.
    int64_t PeakBytes() const;
    // The bytes a frame's buffers hold (what the limit counts).
    static int64_t BytesOf(const VelaAVFrameWrap& frame);

    // Keeps a reference of the frame decoded at time t.
    void Put(Key decoder, double t, const VelaAVFrameWrap& frame);
    // The decoder produced `previous` just before `t` (adjacent frames of one decoding run).
    void Link(Key decoder, double previous, double t);
    // A new reference of the frame at t; false when its pixels are not kept.
    bool Get(Key decoder, double t, VelaAVFrameWrap* frame) const;
    // Whether the pixels of the frame at t are kept.
    bool Has(Key decoder, double t) const;
    bool Previous(Key decoder, double t, double* previous) const;
    bool Next(Key decoder, double t, double* next) const;
    // The frame an exact seek to `target` shows, when it is kept: the first frame at or after
    // target whose predecessor is known to lie before target.
    bool FindForSeek(Key decoder, double target, double* t, VelaAVFrameWrap* frame) const;
    // Where the programme plays: eviction keeps what is nearest to it.
    void SetPlayhead(Key decoder, double t);
    // Lets the pixels of the decoder's frames before t go (their order links stay).
    void DropBefore(Key decoder, double t);
    // Lets one decoder's frames and links go, or everything.
    void Drop(Key decoder);
    void Clear();

private:
    struct Node {
        VelaAVFrameWrap frame;  // empty: only the order is known
        int64_t bytes = 0;
        bool hasPrevious = false;
        bool hasNext = false;
        double previous = 0;
        double next = 0;
    };
    struct Store {
        std::map<double, Node> nodes;
        std::set<double> withPixels;
    };
    // Upper bound of order links kept per decoder (about 28 minutes at 30 frames a second).
    static constexpr size_t kMaxNodes = 50000;

    // The following need lock held. Evicted frames are moved to `released`, which the caller
    // declares before taking the lock, so that they are freed after it is let go.
    void EvictLocked(std::vector<VelaAVFrameWrap>* released);
    // The frame at `at` (kept with pixels) keeps only its order links.
    void LetPixelsGoLocked(Store& store, double at, std::vector<VelaAVFrameWrap>* released);
    void TrimNodesLocked(Store& store);
    void UnlinkLocked(Store& store, std::map<double, Node>::iterator it);
    static VelaAVFrameWrap NewReference(const VelaAVFrameWrap& frame);
    static int64_t FrameBytes(const VelaAVFrameWrap& frame);

    mutable std::mutex lock;
    int64_t limit = kDefaultLimitBytes;  // lock
    int64_t bytes = 0;                   // lock
    int64_t reserved = 0;                // lock: the two rooms together
    int64_t rooms[2] = {0, 0};           // lock
    int64_t peak = 0;                    // lock
    int64_t frames = 0;                  // lock
    std::map<Key, Store> stores;         // lock
    Key playheadDecoder = nullptr;       // lock
    double playheadTime = 0;             // lock
};
