#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "player/FrameCache.h"

// The decoded frames that reverse play hands out, newest first: segments of one entry, each
// the frames from one key frame up to where the segment after it begins (a group of pictures),
// decoded by the worker behind the playhead. At most the segment being shown and one older
// segment are held: an older segment is asked for only while one segment is left, so a clip
// with 2-second groups holds about two groups of frames at a time.
//
// The frames are reference-counted decoder frames (no copies), kept by (entry, file time); a
// shared frame store can later serve the same requests ("the frames of this entry from its key
// frame before t up to t").
//
// Threads: the clock's runners take frames (TakeNewest), the worker adds segments (AddOlder)
// and clears; `lock` guards every member.
class ReverseFrames {
public:
    struct Frame {
        double time = 0;  // file time
        VelaAVFrameWrap frame;
        bool oldest = false;  // set by TakeNewest: the entry's oldest frame, the run's last
    };
    enum class Take {
        Frame,    // the newest frame was taken
        Waiting,  // none yet: an older segment is being decoded, and the worker runs the
                  // clock when it comes (AddOlder returns true)
        Ended,    // none left: nothing older in the entry
    };

    // The frames held are reserved in this cache's budget as they come and go (set once,
    // before any other call).
    void ReserveIn(FrameCache* cache) { room = cache; }
    // Forgets every frame and request (a new run, or the end of reverse play).
    void Clear();
    // The worker's first segment of a run (`last`: nothing older in the entry).
    void Start(std::vector<Frame> segment, bool last);
    // An older segment is asked for (the worker's own request, after it stopped one).
    void MarkAsked();
    // Takes the newest frame. `request` is set when the caller must wake the worker for an
    // older segment (asked once, when one segment is left). `newer`, when not null, gets the
    // time of the frame taken before this one in the run (the frame decoded right after it),
    // or NaN for the run's first.
    Take TakeNewest(Frame* out, bool* request, double* newer = nullptr);
    // An older segment (frames oldest first; it may be empty when `last`). True when the clock
    // waited for it: the caller (the worker) runs the clock then.
    bool AddOlder(std::vector<Frame> segment, bool last);

    // Bytes of the frames held now and at most since the last Clear (their buffers' sizes).
    size_t Bytes();
    size_t PeakBytes();
    size_t PeakFrames();

private:
    static size_t FrameBytes(const VelaAVFrameWrap& f);
    void AccountLocked(const std::vector<Frame>& segment);

    // Under the lock: the room in the cache follows the bytes held exactly. A segment that
    // comes empties the cache's room for the segment being decoded at the same time.
    void ReserveLocked(bool segmentArrived);

    FrameCache* room = nullptr;  // set before use
    std::mutex lock;
    std::deque<std::vector<Frame>> segments;  // newest segment first; lock
    bool pending = false;   // an older segment was asked for and has not come (lock)
    bool waiting = false;   // a runner found no frame while it was pending (lock)
    bool last = false;      // nothing older than the oldest segment held (lock)
    size_t bytes = 0;       // lock
    size_t frames = 0;      // lock
    size_t peakBytes = 0;   // lock
    size_t peakFrames = 0;  // lock
    bool tookAny = false;   // a frame was taken in this run (lock)
    double lastTaken = 0;   // its time (lock)
};
