#include "player/ReverseFrames.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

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

void ReverseFrames::AccountLocked(const std::vector<Frame>& segment) {
    for (const Frame& f : segment) {
        bytes += FrameBytes(f.frame);
    }
    frames += segment.size();
    peakBytes = std::max(peakBytes, bytes);
    peakFrames = std::max(peakFrames, frames);
}

void ReverseFrames::Clear() {
    std::deque<std::vector<Frame>> gone;
    {
        std::lock_guard<std::mutex> guard(lock);
        gone.swap(segments);
        pending = false;
        waiting = false;
        last = false;
        bytes = 0;
        frames = 0;
        peakBytes = 0;
        peakFrames = 0;
    }
    // The frames are released outside the lock.
}

void ReverseFrames::Start(std::vector<Frame> segment, bool isLast) {
    Clear();
    std::lock_guard<std::mutex> guard(lock);
    last = isLast;
    if (!segment.empty()) {
        AccountLocked(segment);
        segments.push_back(std::move(segment));
    }
}

void ReverseFrames::MarkAsked() {
    std::lock_guard<std::mutex> guard(lock);
    pending = true;
}

ReverseFrames::Take ReverseFrames::TakeNewest(Frame* out, bool* request) {
    *request = false;
    Frame taken;
    Take result;
    {
        std::lock_guard<std::mutex> guard(lock);
        while (!segments.empty() && segments.front().empty()) {
            segments.pop_front();
        }
        if (segments.empty()) {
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
        bytes -= std::min(bytes, FrameBytes(taken.frame));
        --frames;
        if (newest.empty()) {
            segments.pop_front();
        }
        taken.oldest = segments.empty() && last && !pending;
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
        return false;  // cleared meanwhile: the segment belongs to a run that is over
    }
    pending = false;
    last = isLast;
    if (!segment.empty()) {
        AccountLocked(segment);
        segments.push_back(std::move(segment));
    }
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
