/*
 * Holds the decoded frames of a reverse run and hands them out one at a time from newest to
 * oldest. Start clears the old run and stores its first segment; TakeNewest then drains the front
 * segment from its back and tells the caller when to fetch an older one, which AddOlder puts at
 * the far end. The flag `pending` links these calls: it is set with a request and must still be
 * set when the segment arrives. Byte and frame totals change under the same lock as the deque.
 */
#include "player/ReverseFrames.h"

#include <algorithm>
#include <limits>
#include <new>
#include <optional>

extern "C" {
#include <libavutil/frame.h>
}

// Adds up the sizes of the buffers the frame references, or gives 0 for a wrapper without a frame.
size_t ReverseFrames::FrameBytes(const VelaAVFrameWrap& f) {
    const AVFrame* frame = f.GetFrame();
    size_t n = 0;
    if (frame) {
        for (const AVBufferRef* b : frame->buf) {
            if (b) {
                n += b->size;
            }
        }
    }
    return n;
}

void ReverseFrames::ReserveLocked(bool segmentArrived) {
    if (!room) {
        return;
    }
    if (segmentArrived) {
        room->Reserve(static_cast<int64_t>(bytes), 0);
    } else {
        room->Reserve(static_cast<int64_t>(bytes), FrameCache::Room::Held);
    }
}

// Must run before the segment is moved into the deque, since the moved-from vector no longer has
// frames to count.
void ReverseFrames::AccountLocked(const std::vector<Frame>& segment) {
    for (const Frame& f : segment) {
        bytes += FrameBytes(f.frame);
    }
    frames += segment.size();
    peakBytes = std::max(peakBytes, bytes);
    peakFrames = std::max(peakFrames, frames);
}

void ReverseFrames::Clear() {
    // An empty deque takes memory of its own: without it, the frames go under the lock (this
    // runs where a failed allocation cannot be let through, as the worker ends).
    std::optional<std::deque<std::vector<Frame>>> gone;
    try {
        gone.emplace();
    } catch (const std::bad_alloc&) {
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // `gone` is declared outside the locked block, so the swapped-out frames outlive the
        // guard.
        if (gone) {
            gone->swap(segments);
        } else {
            segments.clear();
        }
        pending = false;
        waiting = false;
        last = false;
        bytes = 0;
        frames = 0;
        peakBytes = 0;
        peakFrames = 0;
        tookAny = false;
        ReserveLocked(true);
    }
    // The frames are released outside the lock.
}

void ReverseFrames::Start(std::vector<Frame> segment, bool isLast) {
    Clear();
    // Clear takes this non-recursive mutex itself, so it has to return before the lock is taken
    // here.
    std::lock_guard<std::mutex> guard(lock);
    last = isLast;
    if (!segment.empty()) {
        AccountLocked(segment);
        segments.push_back(std::move(segment));
    }
    ReserveLocked(true);
}

void ReverseFrames::MarkAsked() {
    std::lock_guard<std::mutex> guard(lock);
    pending = true;
}

ReverseFrames::Take ReverseFrames::TakeNewest(Frame* out, bool* request, double* newer) {
    *request = false;
    Frame taken;
    Take result;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (!segments.empty() && segments.front().empty()) {
            segments.pop_front();
        }
        if (segments.empty()) {
            // With a request still open, older frames may yet come, so the run has not ended.
            if (last && !pending) {
                return Take::Ended;
            }
            if (!pending) {
                pending = true;
                *request = true;
            }
            waiting = true;
            return Take::Waiting;
        }
        std::vector<Frame>& newest = segments.front();
        taken = std::move(newest.back());
        newest.pop_back();
        // The subtraction is capped because an unsigned total would wrap below zero.
        bytes -= std::min(bytes, FrameBytes(taken.frame));
        --frames;
        ReserveLocked(false);
        if (newest.empty()) {
            segments.pop_front();
        }
        taken.oldest = segments.empty() && last && !pending;
        if (newer) {
            *newer = tookAny ? lastTaken : std::numeric_limits<double>::quiet_NaN();
        }
        tookAny = true;
        lastTaken = taken.time;
        // With segments of 3 and 2 frames, the third take empties the front one, leaves one
        // segment and asks. Later takes see `pending` and don't ask again.
        if (segments.size() <= 1 && !pending && !last) {
            pending = true;
            *request = true;
        }
        result = Take::Frame;
    }
    *out = std::move(taken);
    return result;
}

bool ReverseFrames::AddOlder(std::vector<Frame> segment, bool isLast) {
    std::lock_guard<std::mutex> guard(lock);
    if (!pending) {
        ReserveLocked(true);
        return false;  // cleared meanwhile: the segment belongs to a run that is over
    }
    pending = false;
    last = isLast;
    if (!segment.empty()) {
        AccountLocked(segment);
        segments.push_back(std::move(segment));
    }
    ReserveLocked(true);
    // An empty last segment also resumes a waiting clock, whose next take then returns Ended.
    const bool resume = waiting;
    waiting = false;
    return resume;
}

size_t ReverseFrames::Bytes() {
    std::lock_guard<std::mutex> guard(lock);
    return bytes;
}

size_t ReverseFrames::PeakBytes() {
    std::lock_guard<std::mutex> guard(lock);
    return peakBytes;
}

size_t ReverseFrames::PeakFrames() {
    std::lock_guard<std::mutex> guard(lock);
    return peakFrames;
}
