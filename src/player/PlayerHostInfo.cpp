// What the host learns beyond the playback reports: why an entry does not play, and what an
// entry's file holds.
#include "decoder/ClipDecoder.h"
#include "player/Player.h"

void Player::ReportOpenError(int index, const MediaSource* source) {
    const DecoderError error = source->error;
    if (error != DecoderError::None && callback) {  // no callback before Init
        callback->OnError(this, index, source->info.file.c_str(), DecoderErrorText(error));
    }
}

void Player::ReportGiveUp(int index, ClipDecoder* decoder, DecoderError before) {
    // A file that failed to open was reported when it was added; one that keeps failing was
    // reported at its first failure.
    const DecoderError error = decoder->Error();
    if (before != DecoderError::None || error == DecoderError::None) {
        return;
    }
    PendingError e;
    e.index = index;
    e.path = decoder->Info().file;
    e.message = DecoderErrorText(error);
    {
        std::lock_guard<std::mutex> lock(errorLock);
        pendingErrors.push_back(std::move(e));
    }
    QueueApc<DeliverErrors>();
}

void Player::DeliverErrors(void* p) {
    auto* self = static_cast<Player*>(p);
    std::vector<PendingError> errors;
    {
        std::lock_guard<std::mutex> lock(self->errorLock);
        errors.swap(self->pendingErrors);
    }
    for (const PendingError& e : errors) {
        self->callback->OnError(self, e.index, e.path.c_str(), e.message.c_str());
    }
}

bool Player::GetClipInfo(int index, ClipInfo* clip, double* startTime, double* endTime) {
    const Current c = EntryAt(index);
    if (!c.valid) {
        return false;
    }
    // The entry holds its source while this thread makes no edit; the probe's findings are
    // read-only once the source is shared.
    *clip = c.source->info;
    *startTime = c.startTime;
    *endTime = c.endTime;
    return true;
}
