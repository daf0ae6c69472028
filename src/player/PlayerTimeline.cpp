// Timeline edits: the lists change under timelineLock; the requests and reports an edit
// causes run afterwards, outside it.
#include "common/Seconds.h"
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

ClipDecoder* Player::DecoderFor(const char* path) {
    const std::string key(path ? path : "");
    auto it = decoderCache.find(key);
    ClipDecoder* decoder;
    if (it == decoderCache.end()) {
        decoder = new ClipDecoder(this);
        // Opened outside every engine lock; its stream reports run inside. A file that fails
        // to open stays cached and produces nothing.
        decoder->Open(key.c_str(), videoWidth, videoHeight, outputSampleRate, useHardware,
                      windowMode);
        decoderCache.emplace(key, decoder);
    } else {
        decoder = it->second;
    }
    decoder->AddRef();
    return decoder;
}

void Player::ApplyEdit(const Timeline::Actions& a) {
    if (a.addRef) {
        a.addRef->AddRef();
    }
    if (a.release) {
        a.release->Release();
    }
    if (a.play && a.seek) {
        // Play and seek reach the worker together, so the seek's batch starts the clock and
        // play is never reported before the first frame is shown.
        pauseRequested = false;
    } else if (a.play) {
        Play();
    }
    if (a.pause) {
        Pause();
    }
    if (a.seek) {
        GoVideoTime(a.seekIndex, a.seekTime);
    }
    if (a.audioTimeZero) {
        callback->OnAudioTime(0.0);
    }
    if (a.setProgramme) {
        std::lock_guard<std::mutex> lock(commandLock);
        programmeTime = a.programme;
    }
}

bool Player::AppendVideo(const char* path, double startTime, double endTime) {
    if (!vela::TakeSeconds(startTime) || !vela::TakeSeconds(endTime)) {
        return false;
    }
    ClipDecoder* decoder = DecoderFor(path);
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.append(decoder, startTime, endTime);
    }
    ApplyEdit(a);
    return true;
}

bool Player::InsertVideo(int index, const char* path, double startTime, double endTime) {
    if (!vela::TakeSeconds(startTime) || !vela::TakeSeconds(endTime)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        if (index < 0 || index > timeline.count()) {
            return false;
        }
    }
    ClipDecoder* decoder = DecoderFor(path);
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.insert(index, decoder, startTime, endTime, currentFileTime);
    }
    ApplyEdit(a);
    return true;
}

bool Player::RemoveVideo(int index) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.remove(index, currentFileTime);
    }
    ApplyEdit(a);
    return a.done;
}

void Player::SwapVideo(int oldIndex, int newIndex) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.swap(oldIndex, newIndex, currentFileTime);
    }
    ApplyEdit(a);
}

void Player::SplitVideo(int index, double time) {
    if (!vela::TakeSeconds(time)) {
        return;
    }
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.split(index, time);
    }
    ApplyEdit(a);
}

void Player::MergeVideo(int index) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.merge(index, currentFileTime);
    }
    ApplyEdit(a);
}

double Player::GetDuration() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return timeline.totalDuration;
}

void Player::OnVideoStreamOpened(int codec, int width, int height) {
    if (videoWidth > 0 && videoHeight > 0) {
        return;
    }
    videoWidth = width;
    videoHeight = height;
    if (windowMode) {
        PreparePreview();
    }
    callback->OnLoadMetaData(this, codec);
}
