#pragma once

#include "common/VelaAVFrameWrap.h"
#include "decoder/IDecoderCallback.h"

class ClipDecoder;
class MediaSource;
class Player;

// A frame decoded ahead of its showing, with its file time: the next entry's first frame, kept
// from the pre-roll until the cut.
struct HeldFrame {
    VelaAVFrameWrap frame;
    double seconds = 0;
    bool valid = false;
};

// The next entry's decoder, made ready while the current entry plays: sought to the entry's in
// point with its first frame decoded and held (on the engine's pre-roll thread), or, for a
// continuation of the same file (split halves), the playing decoder itself, whose first frame
// past the current entry's end the clock keeps.
struct Preroll {
    enum class State {
        Idle,        // nothing prepared
        AwaitFrame,  // continuation: the clock keeps the frame it finds at the end
        Queued,      // the pre-roll thread is to seek `decoder`
        Seeking,     // it is seeking
        Ready,       // `first` holds the entry's first frame
        Failed,      // the seek gave no frame: the cut seeks as before
    };
    State state = State::Idle;
    int index = -1;
    MediaSource* source = nullptr;  // one reference while set
    double start = 0;
    ClipDecoder* decoder = nullptr;
    bool endOfFile = false;  // the seek read to the end of the file
    HeldFrame first;

    bool Busy() const { return state == State::Queued || state == State::Seeking; }
};

// Receives the reports of a decoder while the pre-roll thread seeks it.
class PrerollSink : public IDecoderCallback {
public:
    explicit PrerollSink(Player& player) : player(player) {}
    void OnVideoStreamOpened(int, int, int) override {}
    void OnAudioStreamOpened(int, int, int, int) override {}
    bool OnVideoPacketQueued() override { return true; }
    // On the worker, when it reads the prepared decoder for the sound before the cut.
    bool OnAudioPacketQueued() override;
    void OnVideoFrame(double seconds, VelaAVFrameWrap frame) override;
    void OnEndOfFile() override;

private:
    Player& player;
};
