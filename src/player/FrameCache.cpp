/*
 * Keeps references to decoded frames per decoder, keyed by time, within a byte limit. A store
 * holds nodes that carry pixels, order links to the neighbouring frames, or both, plus an index of
 * the times that have pixels. Put and Link fill it while Get, Previous, Next and FindForSeek read
 * it. The playhead set by SetPlayhead decides what eviction and node trimming take first. One lock
 * guards all state; methods ending in Locked expect it held, and let-go frames are mostly gathered
 * in a local declared before the guard, so they are freed after unlocking.
 */
#include "player/FrameCache.h"

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "platform/AddressSpace.h"

extern "C" {
#include <libavutil/frame.h>
}

// Shares the picture's buffers through av_frame_ref instead of keeping the caller's wrapper. An
// empty wrapper comes back for a null frame, one without data, or a failed allocation, so callers
// test GetFrame().
VelaAVFrameWrap FrameCache::NewReference(const VelaAVFrameWrap& frame) {
    const AVFrame* source = frame.GetFrame();
    if (!source || !source->data[0]) {
        return VelaAVFrameWrap();
    }
    VelaAVFrameWrap ref(VelaAVFrameWrap::kBlankFrame);
    if (!ref.GetFrame() || av_frame_ref(ref.GetFrame(), source) < 0) {
        return VelaAVFrameWrap();
    }
    return ref;
}

// Sums whole buffers, padding included, not just visible pixels. Two frames sharing one buffer
// each count it in full.
int64_t FrameCache::BytesOf(const VelaAVFrameWrap& frame) {
    const AVFrame* f = frame.GetFrame();
    if (!f) {
        return 0;
    }
    int64_t total = 0;
    for (const AVBufferRef* b : f->buf) {
        if (b) {
            total += static_cast<int64_t>(b->size);
        }
    }
    return total;
}

// At least 1, because eviction loops only while bytes is above 0: a frame counted as 0 could stay
// behind unnoticed.
int64_t FrameCache::FrameBytes(const VelaAVFrameWrap& frame) {
    const int64_t total = BytesOf(frame);
    return total > 0 ? total : 1;
}

// Zero or less turns the cache off and empties it. The peak starts again from what remains after
// the eviction.
void FrameCache::SetLimit(int64_t newLimit) {
    bool letGo = false;
    {
        // Both containers are declared before the guard, so they are destroyed after it unlocks;
        // the block ends before malloc_trim, which can only return memory already freed.
        std::vector<VelaAVFrameWrap> released;
        std::map<Key, Store> all;
        std::lock_guard<std::mutex> guard(lock);
        limit = newLimit > 0 ? newLimit : 0;
        peak = 0;
        // Read before evicting, as afterwards bytes would already be back under the limit.
        letGo = bytes > limit;
        if (limit == 0) {
            all.swap(stores);
            bytes = 0;
            frames = 0;
        } else {
            EvictLocked(&released);
        }
    }
    if (letGo) {
        // Frames in buffers of the heap (those not from the decoder's own pictures: scaled,
        // converted, FFmpeg's default) are free now; the heap gives their pages back.
        malloc_trim(0);
    }
}

bool FrameCache::Enabled() const {
    std::lock_guard<std::mutex> guard(lock);
    return limit > 0;
}

int64_t FrameCache::Limit() const {
    std::lock_guard<std::mutex> guard(lock);
    return limit;
}

// Sets one of two rooms and leaves the other. Their sum counts against the limit beside the cached
// bytes, so a larger room can push frames out at once.
void FrameCache::Reserve(int64_t room, Room which) {
    std::vector<VelaAVFrameWrap> released;
    std::lock_guard<std::mutex> guard(lock);
    rooms[which == Room::Held ? 0 : 1] = room > 0 ? room : 0;
    reserved = rooms[0] + rooms[1];
    EvictLocked(&released);
}

// Sets both rooms under one lock with a single eviction, so frames are not dropped for a passing
// sum of one new and one old value.
void FrameCache::Reserve(int64_t held, int64_t building) {
    std::vector<VelaAVFrameWrap> released;
    std::lock_guard<std::mutex> guard(lock);
    rooms[0] = held > 0 ? held : 0;
    rooms[1] = building > 0 ? building : 0;
    reserved = rooms[0] + rooms[1];
    EvictLocked(&released);
}

// The highest sum of cached bytes and reserved room seen at the end of an eviction pass since the
// last SetLimit.
int64_t FrameCache::PeakBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return peak;
}

int64_t FrameCache::Bytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return bytes;
}

int64_t FrameCache::Frames() const {
    std::lock_guard<std::mutex> guard(lock);
    return frames;
}

// A non-finite time is refused since NaN would break the ordering of the map and the set.
void FrameCache::Put(Key decoder, double t, const VelaAVFrameWrap& frame) {
    if (!std::isfinite(t)) {
        return;
    }
    VelaAVFrameWrap ref = NewReference(frame);
    if (!ref.GetFrame()) {
        return;
    }
    const int64_t size = FrameBytes(ref);
    std::vector<VelaAVFrameWrap> released;
    std::lock_guard<std::mutex> guard(lock);
    // A frame that could not fit even in an empty cache is refused here, rather than evicting
    // everything else first.
    if (limit == 0 || size + reserved > limit) {
        return;
    }
    Store& store = stores[decoder];
    // The node may already exist from Link without pixels; then only the picture is added and its
    // links stay.
    Node& node = store.nodes[t];
    if (node.frame.GetFrame()) {
        return;  // the same picture is kept already
    }
    node.frame = std::move(ref);
    node.bytes = size;
    store.withPixels.insert(t);
    bytes += size;
    ++frames;
    // Either call may remove the frame just added, so node must not be used after this point.
    EvictLocked(&released);
    TrimNodesLocked(store);
}

// Records that t directly follows previous, creating nodes without pixels where needed. Order can
// thus be known for frames whose pixels are absent or already evicted.
void FrameCache::Link(Key decoder, double previous, double t) {
    if (!std::isfinite(previous) || !std::isfinite(t) || !(previous < t)) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (limit == 0) {
        return;
    }
    Store& store = stores[decoder];
    Node& before = store.nodes[previous];
    before.hasNext = true;
    before.next = t;
    Node& after = store.nodes[t];
    after.hasPrevious = true;
    after.previous = previous;
    TrimNodesLocked(store);
}

// Fails for a node that has only links. The new reference is made after unlocking, and the caller
// gets its own, which outlives a later eviction.
bool FrameCache::Get(Key decoder, double t, VelaAVFrameWrap* frame) const {
    VelaAVFrameWrap kept;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto s = stores.find(decoder);
        if (s == stores.end()) {
            return false;
        }
        const auto n = s->second.nodes.find(t);
        if (n == s->second.nodes.end() || !n->second.frame.GetFrame()) {
            return false;
        }
        kept = n->second.frame;
    }
    *frame = NewReference(kept);
    return frame->GetFrame() != nullptr;
}

bool FrameCache::Has(Key decoder, double t) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto s = stores.find(decoder);
    return s != stores.end() && s->second.withPixels.count(t) > 0;
}

bool FrameCache::Previous(Key decoder, double t, double* previous) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto s = stores.find(decoder);
    if (s == stores.end()) {
        return false;
    }
    const auto n = s->second.nodes.find(t);
    if (n == s->second.nodes.end() || !n->second.hasPrevious) {
        return false;
    }
    *previous = n->second.previous;
    return true;
}

bool FrameCache::Next(Key decoder, double t, double* next) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto s = stores.find(decoder);
    if (s == stores.end()) {
        return false;
    }
    const auto n = s->second.nodes.find(t);
    if (n == s->second.nodes.end() || !n->second.hasNext) {
        return false;
    }
    *next = n->second.next;
    return true;
}

// Finds the first frame at or after target, but only if its link proves that no frame lies
// between. With 1.00 linked to 1.04, a target of 1.02 gives 1.04; without that link an unseen
// frame might be nearer, so it is a miss.
bool FrameCache::FindForSeek(Key decoder, double target, double* t, VelaAVFrameWrap* frame) const {
    double found = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        const auto s = stores.find(decoder);
        if (s == stores.end()) {
            return false;
        }
        const auto n = s->second.nodes.lower_bound(target);
        if (n == s->second.nodes.end() || !n->second.hasPrevious ||
            !(n->second.previous < target) || !n->second.frame.GetFrame()) {
            return false;
        }
        found = n->first;
    }
    *t = found;
    // Get takes the lock again, so the frame may have been evicted meanwhile; the result is then
    // false although *t is already written.
    return Get(decoder, found, frame);
}

// Evicts nothing itself; it only steers later choices.
void FrameCache::SetPlayhead(Key decoder, double t) {
    std::lock_guard<std::mutex> guard(lock);
    playheadDecoder = decoder;
    playheadTime = t;
}

// Releases pixels strictly before t. The nodes and their links stay, so Previous and Next still
// answer there.
void FrameCache::DropBefore(Key decoder, double t) {
    std::vector<VelaAVFrameWrap> released;
    std::lock_guard<std::mutex> guard(lock);
    const auto s = stores.find(decoder);
    if (s == stores.end()) {
        return;
    }
    Store& store = s->second;
    while (!store.withPixels.empty() && *store.withPixels.begin() < t) {
        LetPixelsGoLocked(store, *store.withPixels.begin(), &released);
    }
}

void FrameCache::Drop(Key decoder) {
    Store gone;
    std::lock_guard<std::mutex> guard(lock);
    const auto s = stores.find(decoder);
    if (s == stores.end()) {
        return;
    }
    // The totals span all decoders, so this store's share is taken off before it is moved out.
    for (const double t : s->second.withPixels) {
        bytes -= s->second.nodes[t].bytes;
        --frames;
    }
    gone = std::move(s->second);
    stores.erase(s);
}

// Limit, reserved room, peak and playhead are left as they are.
void FrameCache::Clear() {
    std::map<Key, Store> all;
    std::lock_guard<std::mutex> guard(lock);
    all.swap(stores);
    bytes = 0;
    frames = 0;
}

void FrameCache::EvictLocked(std::vector<VelaAVFrameWrap>* released) {
    if (limit == 0) {
        return;  // off: nothing is kept, and nothing is counted
    }
    // Under an address-space limit (ulimit -v) the frames kept give way to decoding: while less
    // than a reserve is left, as many bytes as are missing go, so that the codecs' pictures
    // and threads find room (FFmpeg's frame threads do not survive a picture that cannot be
    // had). Without a limit, the limit set alone.
    int64_t most = limit;
    if (platform::AddressSpaceLimited()) {
        const size_t keep = std::max(kAddressSpaceKept, platform::AddressSpaceLimit() / 8);
        const size_t left = platform::AddressSpaceLeft();
        if (left < keep) {
            // With 300 MB cached, 100 reserved, 256 to keep and 200 left, 56 are missing: most
            // becomes at most 344, so the cache shrinks to 244 or less. The space is measured
            // once, since the victims in released still occupy it until the caller unlocks.
            most = std::min(most, bytes + reserved - static_cast<int64_t>(keep - left));
        }
    }
    // The bytes test ends the loop when reserved room alone exceeds most, which can even be
    // negative.
    while (bytes > 0 && bytes + reserved > most) {
        // Another decoder's frames first, then the playhead decoder's end farthest from it.
        Store* victim = nullptr;
        double at = 0;
        for (auto& [key, store] : stores) {
            if (key != playheadDecoder && !store.withPixels.empty()) {
                victim = &store;
                at = *store.withPixels.begin();
                break;
            }
        }
        if (!victim) {
            const auto s = stores.find(playheadDecoder);
            if (s == stores.end() || s->second.withPixels.empty()) {
                break;  // nothing of the cache's own is left
            }
            victim = &s->second;
            const double low = *victim->withPixels.begin();
            const double high = *victim->withPixels.rbegin();
            // With frames from 2 to 10 s and the playhead at 5, the distances are 3 and 5, so the
            // one at 10 goes. A tie drops the earlier frame.
            at = playheadTime - low >= high - playheadTime ? low : high;
        }
        LetPixelsGoLocked(*victim, at, released);
    }
    peak = std::max(peak, bytes + reserved);
}

// Takes the pixels but keeps the node with its links. The time is passed by value because callers
// read it from the set entry erased here.
void FrameCache::LetPixelsGoLocked(Store& store, double at,
                                   std::vector<VelaAVFrameWrap>* released) {
    Node& node = store.nodes[at];
    bytes -= node.bytes;
    --frames;
    node.bytes = 0;
    released->push_back(std::move(node.frame));
    node.frame = VelaAVFrameWrap();
    store.withPixels.erase(at);
}

// Removes a whole node. Clearing the neighbours' flags leaves a visible gap, so FindForSeek does
// not take frames on either side of it for adjacent.
void FrameCache::UnlinkLocked(Store& store, std::map<double, Node>::iterator it) {
    Node& node = it->second;
    if (node.hasPrevious) {
        const auto p = store.nodes.find(node.previous);
        if (p != store.nodes.end()) {
            p->second.hasNext = false;
        }
    }
    if (node.hasNext) {
        const auto n = store.nodes.find(node.next);
        if (n != store.nodes.end()) {
            n->second.hasPrevious = false;
        }
    }
    if (node.frame.GetFrame()) {
        bytes -= node.bytes;
        --frames;
        store.withPixels.erase(it->first);
    }
    store.nodes.erase(it);
}

// Bounds the node count, which the byte limit does not, as nodes without pixels cost no counted
// bytes. Nodes still holding pixels can go too. References to nodes may dangle afterwards, so
// callers run it last.
void FrameCache::TrimNodesLocked(Store& store) {
    // Order links far from the playhead go first; only the ends of the map can be farthest.
    const bool here = &store == [&]() -> Store* {
        const auto s = stores.find(playheadDecoder);
        return s == stores.end() ? nullptr : &s->second;
    }();
    while (store.nodes.size() > kMaxNodes) {
        auto low = store.nodes.begin();
        auto high = std::prev(store.nodes.end());
        // A store other than the playhead decoder's has no position to measure from and loses its
        // earliest times first.
        const bool dropLow = !here || playheadTime - low->first >= high->first - playheadTime;
        UnlinkLocked(store, dropLow ? low : high);
    }
}
