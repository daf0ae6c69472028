// Timeline edits: the lists change under timelineLock; the requests and reports an edit
// causes run afterwards, outside it.
#include "common/Seconds.h"
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

void Player::ApplyEdit(const Timeline::Actions& a) {
    if (a.addRef) {
        pool.AddEntry(a.addRef);
    }
    if (a.release) {
        pool.RemoveEntry(a.release);
        wakeEvent.set();  // the worker closes the file's decoders if no entry names it now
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
        // The playing entry went: as at the end of the programme, the programme time is 0
        // after the seek to its start.
        callback->OnAudioTime(0.0);
        RewindProgrammeTime();
    }
}

void Player::RewindProgrammeTime() {
    std::lock_guard<std::mutex> lock(timelineLock);
    timeline.RewindProgrammeTime();
}

bool Player::AppendVideo(const char* path, double startTime, double endTime) {
    if (!vela::TakeSeconds(startTime) || !vela::TakeSeconds(endTime)) {
        return false;
    }
    bool isNew = false;
    uint64_t ticket = 0;
    MediaSource* source = SourceFor(path, &isNew, &ticket);
    Timeline::Actions a;
    uint64_t entry;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.Append(source, startTime, endTime, ticket);
        entry = timeline.Entries().back().id;
    }
    // The entry is in place (its length is its in and out points, known now) before its file
    // is probed: the requests go out at once, and the worker enters the entry once it is
    // opened.
    ApplyEdit(a);
    OpenEntry(source, isNew, ticket, entry);
    return true;
}

bool Player::InsertVideo(int index, const char* path, double startTime, double endTime) {
    if (!vela::TakeSeconds(startTime) || !vela::TakeSeconds(endTime)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        if (index < 0 || index > timeline.Count()) {
            return false;
        }
    }
    bool isNew = false;
    uint64_t ticket = 0;
    MediaSource* source = SourceFor(path, &isNew, &ticket);
    Timeline::Actions a;
    uint64_t entry;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.Insert(index, source, startTime, endTime, ticket);
        entry = timeline.Entries()[index].id;
    }
    ApplyEdit(a);
    OpenEntry(source, isNew, ticket, entry);
    return true;
}

bool Player::RemoveVideo(int index) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.Remove(index);
    }
    ApplyEdit(a);
    return a.done;
}

void Player::SwapVideo(int oldIndex, int newIndex) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.Swap(oldIndex, newIndex);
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
        a = timeline.Split(index, time);
    }
    ApplyEdit(a);
}

void Player::MergeVideo(int index) {
    Timeline::Actions a;
    {
        std::lock_guard<std::mutex> lock(timelineLock);
        a = timeline.Merge(index);
    }
    ApplyEdit(a);
}

double Player::GetDuration() {
    std::lock_guard<std::mutex> lock(timelineLock);
    return timeline.TotalDuration();
}

void Player::OnVideoStreamOpened(int codec, int width, int height) {
    if (videoWidth > 0 && videoHeight > 0) {
        return;
    }
    videoWidth = width;
    videoHeight = height;
    // The window's bitmap and the host's report follow on the creating thread, when the
    // edit's turn comes (DeliverOpenings).
    probedVideoCodec = codec;
}
