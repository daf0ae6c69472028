#pragma once

#include "common/VelaAVFrameWrap.h"

class Player;

// The engine's event interface; the facade turns each report into a Qt signal.
class IPlayerCallback {
public:
    virtual void OnLoadMetaData(Player* player, int codec) = 0;
    virtual void OnPlay(Player* player) = 0;
    virtual void OnPause(Player* player) = 0;
    virtual void OnTimeUpdate(Player* player) = 0;
    virtual void OnSeekTimeUpdate(Player* player, bool seek) = 0;
    virtual void OnAudioTime(double time) = 0;
    virtual void OnCacheFrame(VelaAVFrameWrap frame) = 0;
    virtual void OnShowFrame() = 0;

protected:
    ~IPlayerCallback() = default;
};
