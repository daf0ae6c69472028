#pragma once

// The engine's owner in tests: records every report with the frame numbers read from the
// pictures, and runs the creating thread's asynchronous calls while a test waits.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/VelaAVFrameWrap.h"
#include "platform/Platform.h"
#include "common/IPlayerCallback.h"
#include "player/Player.h"
#include "support/PlayerProbe.h"
#include "support/FrameNumber.h"

extern "C" {
#include <libavutil/frame.h>
}

struct EngineEvent {
    std::string name;  // LoadMetaData, Play, Pause, TimeUpdate, SeekTimeUpdate, AudioTime,
                       // CacheFrame, ShowFrame, FrameShown, Error
    // The position at the report; for CacheFrame and FrameShown, the frame's own.
    int value = 0;   // codec, seek flag, frame number (-1 unreadable), or the index of Error
    int index = -1;  // current index at the report
    double fileTime = 0;
    double programmeTime = 0;
    double wallSeconds = 0;  // since the recorder was made
    std::thread::id thread;
};

inline int FrameNumberOf(const VelaAVFrameWrap& f) {
    const AVFrame* frame = f.GetFrame();
    if (!frame || !frame->data[0] || frame->height <= 0) {
        return -1;
    }
    const uint8_t* row =
        frame->data[0] + static_cast<size_t>(frame->height / 2) * frame->linesize[0];
    if (frame->format == 0) {
        return FrameNumberFromLuma(row, frame->width);
    }
    return FrameNumberFromRgba(row, frame->width);
}

class EngineRecorder : public IPlayerCallback {
public:
    explicit EngineRecorder(Player& p) : player(p), start(std::chrono::steady_clock::now()) {}

    void OnLoadMetaData(Player*, int codec) override { add("LoadMetaData", codec); }
    void OnPlay(Player*) override { add("Play", 0); }
    void OnPause(Player*) override { add("Pause", 0); }
    void OnTimeUpdate(Player*) override { add("TimeUpdate", 0); }
    void OnSeekTimeUpdate(Player*, bool seek) override { add("SeekTimeUpdate", seek ? 1 : 0); }
    void OnAudioTime(double t) override { add("AudioTime", static_cast<int>(t)); }
    // A frame handed on is recorded with its own position (the engine's moves to it when it
    // is shown).
    // (OnCacheFrame, which tests override to see the frames, is called from here with the
    // position noted for this thread.)
    void OnFrameHandedOn(VelaAVFrameWrap frame, const FramePosition& position) override {
        HandedPosition() = &position;
        OnCacheFrame(std::move(frame));
        HandedPosition() = nullptr;
    }
    void OnCacheFrame(VelaAVFrameWrap frame) override {
        add("CacheFrame", FrameNumberOf(frame), HandedPosition());
    }
    void OnShowFrame() override { add("ShowFrame", 0); }
    void OnFrameShown(Player*, const FramePosition& position) override {
        add("FrameShown", 0, &position);
    }
    void OnError(Player*, int index, const char*, const char*) override { add("Error", index); }

    std::vector<EngineEvent> events() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    std::vector<EngineEvent> named(const std::string& name) {
        std::vector<EngineEvent> out;
        for (const EngineEvent& e : events()) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }
    size_t count(const std::string& name) { return named(name).size(); }
    // The last reports, for a failure message.
    std::string tail(size_t n = 12) {
        std::vector<EngineEvent> all = events();
        std::string out = std::to_string(all.size()) + " reports; last:";
        for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) {
            out += " " + all[i].name + "(" + std::to_string(all[i].value) + ", i" +
                   std::to_string(all[i].index) + ", t" + std::to_string(all[i].fileTime) + " @" +
                   std::to_string(all[i].wallSeconds) + ")";
        }
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        log.clear();
    }

    // Runs this thread's queued calls until `done` holds or the time runs out.
    bool waitUntil(const std::function<bool()>& done, double seconds) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            platform::SleepAlertable(5);
        }
        return true;
    }
    // Runs queued calls for a while (lets the engine settle).
    void pump(double seconds) {
        waitUntil([] { return false; }, seconds);
    }

    // With a manual clock: runs this thread's queued calls until `done` holds, or until the
    // engine is at rest with its clock's next expiry armed (its due time in *due): no timer
    // callback runs or is due, no call is queued, and the worker has finished its pass (so
    // what it reads and decodes ahead does not race the clock's steps). The real-time limit only
    // guards against a hang. False on that limit.
    static constexpr double kHangGuard = 60;
    bool waitForRest(platform::ManualClock& clock, const std::function<bool()>& done,
                     int64_t* due = nullptr, double guardSeconds = kHangGuard) {
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(static_cast<int64_t>(guardSeconds * 1000));
        const std::shared_ptr<platform::ApcQueue> calls = platform::ApcQueue::current();
        for (;;) {
            const int ran = calls->runPending();
            if (done()) {
                return true;
            }
            int64_t next = 0;
            if (ran == 0 && PlayerProbe::WorkerAtRest(player) && clock.NextExpiry(&next)) {
                if (due) {
                    *due = next;
                }
                return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            platform::SleepAlertable(1);
        }
    }
    // Steps a manual clock from expiry to expiry of the engine's clock, running this thread's
    // calls between them, until `done` holds. False when the engine does not come to rest
    // (hang guard).
    bool stepUntil(platform::ManualClock& clock, const std::function<bool()>& done,
                   double guardSeconds = kHangGuard) {
        for (;;) {
            int64_t due = 0;
            if (!waitForRest(clock, done, &due, guardSeconds)) {
                return false;
            }
            if (done()) {
                return true;
            }
            clock.AdvanceTo(due);
        }
    }
    // Steps a manual clock through the next `expiries` expiries of a playing engine.
    bool stepExpiries(platform::ManualClock& clock, int expiries) {
        for (int i = 0; i < expiries; ++i) {
            int64_t due = 0;
            if (!waitForRest(
                    clock, [] { return false; }, &due)) {
                return false;
            }
            clock.AdvanceTo(due);
        }
        return true;
    }

private:
    static const FramePosition*& HandedPosition() {
        static thread_local const FramePosition* position = nullptr;
        return position;
    }
    void add(const char* name, int value, const FramePosition* own = nullptr) {
        EngineEvent e;
        e.name = name;
        e.value = value;
        if (own) {
            e.index = own->index;
            e.fileTime = own->fileTime;
            e.programmeTime = own->programmeTime;
        } else {
            const Player::Position position = player.GetPosition();
            e.index = position.index;
            e.fileTime = position.fileTime;
            e.programmeTime = position.programmeTime;
        }
        e.wallSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        e.thread = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(e);
    }

    Player& player;
    std::chrono::steady_clock::time_point start;
    std::mutex mutex;
    std::vector<EngineEvent> log;
};

// The end of the programme has been reported, and the rewind to its start has run: a seek
// reported after the pause it makes (the worker's and this thread's reports may come in
// either order).
inline bool RewoundToStart(EngineRecorder& rec) {
    bool ended = false;
    bool seekAfterPause = false;
    for (const EngineEvent& e : rec.events()) {
        ended = ended || e.name == "AudioTime";
        if (e.name == "Pause") {
            seekAfterPause = false;
        } else if (e.name == "SeekTimeUpdate") {
            seekAfterPause = true;
        }
    }
    return ended && seekAfterPause && rec.count("Pause") > 0;
}

// A player that reports to a recorder of its own: started on construction (no window, CPU
// path), shut down on destruction.
struct RecordedEngine {
    explicit RecordedEngine(bool dropLate = false) : rec(player) {
        player.Init(&rec, false, false, dropLate);
    }
    ~RecordedEngine() { player.Shutdown(); }
    Player player;
    EngineRecorder rec;
};

// The numbers of the frames handed on so far, in order.
inline std::vector<int> CachedNumbers(EngineRecorder& rec) {
    std::vector<int> v;
    for (const EngineEvent& e : rec.named("CacheFrame")) {
        v.push_back(e.value);
    }
    return v;
}
