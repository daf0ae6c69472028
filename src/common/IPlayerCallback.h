#pragma once

#include <utility>

#include "common/FramePosition.h"
#include "common/VelaAVFrameWrap.h"

class Player;

// The engine's event interface; the facade turns each report into a Qt signal. The reports
// come on several engine threads (named at each), never under an engine lock, so an
// implementation may call the engine's getters (GetPosition and the like) from any of them.
// `player` is the reporting engine.
class IPlayerCallback {
public:
    // Creating thread, inside AppendVideo or InsertVideo: the first video stream opened.
    virtual void OnLoadMetaData(Player* player, int codec) = 0;
    // Worker: the engine starts playing (after a command batch, or on a play request).
    virtual void OnPlay(Player* player) = 0;
    // Worker: the engine pauses (at the start of a batch, or on a pause request).
    virtual void OnPause(Player* player) = 0;
    // Clock timer thread, at an expiry while time reports are on.
    virtual void OnTimeUpdate(Player* player) = 0;
    // Worker, at the end of every command batch; `seek`: its last command was a seek.
    virtual void OnSeekTimeUpdate(Player* player, bool seek) = 0;
    // Creating thread, always 0.0: the end of the programme (in a queued call) or the playing
    // entry removed (inside RemoveVideo).
    virtual void OnAudioTime(double time) = 0;
    // A frame handed on ahead of its show time (never in window mode): the clock timer thread
    // or the worker (clock ticks), or the worker (a seek or step result).
    virtual void OnCacheFrame(VelaAVFrameWrap frame) = 0;
    // The same hand-on with the frame's own position (the engine's position moves to it only
    // when the frame is shown). The engine calls this one; unless implemented it calls
    // OnCacheFrame.
    virtual void OnFrameHandedOn(VelaAVFrameWrap frame, const FramePosition& position) {
        (void)position;
        OnCacheFrame(std::move(frame));
    }
    // Creating thread, in a queued call: the frame handed on last is due now (never in window
    // mode).
    virtual void OnShowFrame() = 0;
    // Window mode only (frame mode names its frames in OnCacheFrame): creating thread, in a
    // queued call, once per frame the window drew; `position` is that frame's. Does nothing
    // unless implemented.
    virtual void OnFrameShown(Player* player, const FramePosition& position) {
        (void)player;
        (void)position;
    }
    // Creating thread: entry `index` of the file `path` (as appended) cannot be played, for
    // the reason `message` (short, stable English: "file not found", "not a regular file",
    // "cannot read file", "unsupported format", "no video stream", "cannot decode video").
    // Inside AppendVideo or InsertVideo (after the entry was added) when the file is known not
    // to play; in a queued call whenever a seek (a cut's too) or step back into the entry found
    // nothing to show, after the engine handed on a black picture in place of the last one.
    // The texts are valid during the call only. The
    // index is the entry's at the moment of the failure: an edit queued before the report
    // reached this thread may have moved it. Does nothing unless implemented.
    virtual void OnError(Player* player, int index, const char* path, const char* message) {
        (void)player;
        (void)index;
        (void)path;
        (void)message;
    }

protected:
    ~IPlayerCallback() = default;
};
