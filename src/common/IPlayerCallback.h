#pragma once

#include "common/VelaAVFrameWrap.h"

class Player;

// How the engine reports to its owner. The engine passes itself where an operation takes a
// Player*. Each operation is called on the thread named beside it, so an implementation must
// not assume the thread that created it.
class IPlayerCallback {
public:
    // Creating thread, inside the timeline edit that opened the first video stream.
    virtual void OnLoadMetaData(Player* player, int codec) = 0;
    // Worker thread.
    virtual void OnPlay(Player* player) = 0;
    // Worker thread.
    virtual void OnPause(Player* player) = 0;
    // The clock timer's thread.
    virtual void OnTimeUpdate(Player* player) = 0;
    // Worker thread, at the end of every command batch; `seek`: its last command was a seek.
    virtual void OnSeekTimeUpdate(Player* player, bool seek) = 0;
    // Creating thread: inside a timeline edit or a call queued to that thread.
    virtual void OnAudioTime(double time) = 0;
    // The clock timer's thread or the worker.
    virtual void OnCacheFrame(VelaAVFrameWrap frame) = 0;
    // Creating thread, in a call queued to that thread.
    virtual void OnShowFrame() = 0;

protected:
    ~IPlayerCallback() = default;
};
