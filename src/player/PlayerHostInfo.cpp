// What the host learns beyond the playback reports: why an entry does not play, and what an
// entry's file holds.
#include <cstring>

extern "C" {
#include <libavutil/frame.h>
}

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

void Player::ReportGiveUp(int index, ClipDecoder* decoder) {
    // A seek past the last frame is no failure: the decoder says whether its file did not open
    // or its video failed.
    const DecoderError error = decoder->Error();
    if (error != DecoderError::None) {
        ReportUnplayableEntry(index, decoder->Info().file, error);
    }
}

void Player::ReportUnplayableEntry(int index, const std::string& file, DecoderError error) {
    PendingError e;
    e.index = index;
    e.path = file;
    e.message = DecoderErrorText(error);
    {
        std::lock_guard<std::mutex> lock(errorLock);
        pendingErrors.push_back(std::move(e));
    }
    QueueApc<DeliverErrors>();
    ShowBlackFrame();
}

void Player::ShowBlackFrame() {
    int width, height;
    PictureSize(&width, &height);
    if (width <= 0 || height <= 0) {
        return;  // no picture was ever shown
    }
    // The frame path's formats: RGBA for the window, 4:2:0 (limited range) for the host's.
    VelaAVFrameWrap black(width, height, windowMode ? AV_PIX_FMT_RGBA : AV_PIX_FMT_YUV420P);
    AVFrame* f = black.GetFrame();
    if (!f) {
        return;
    }
    if (windowMode) {
        for (int y = 0; y < height; ++y) {
            uint8_t* row = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
            for (int x = 0; x < width; ++x) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0;
                row[4 * x + 3] = 255;
            }
        }
    } else {
        f->color_range = AVCOL_RANGE_MPEG;
        const int chromaHeight = (height + 1) / 2;
        memset(f->data[0], 16, static_cast<size_t>(f->linesize[0]) * height);
        memset(f->data[1], 128, static_cast<size_t>(f->linesize[1]) * chromaHeight);
        memset(f->data[2], 128, static_cast<size_t>(f->linesize[2]) * chromaHeight);
    }
    // In place of a frame at the position the seek went to.
    HandOn(black, PositionOf(CurrentEntry(), GetCurrentTime()), Show::Now);
    ShowHandedOnFrame();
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
    Current c = EntryAt(index);
    if (!c.valid) {
        return false;
    }
    // Its file may still be probed: the answer waits for the probe (what the host is told of
    // the files before it comes first). A receiver of those reports may have edited, so the
    // clip now at the index is waited for in turn; the same ticket again means nothing more
    // will come of waiting (the player is closing, or this call runs inside a delivery).
    uint64_t waited = 0;
    while (!c.opened && c.ticket != waited) {
        waited = c.ticket;
        WaitOpened(c.ticket);
        c = EntryAt(index);
        if (!c.valid) {
            return false;
        }
    }
    // The entry holds its source while this thread makes no edit; the probe's findings are
    // read-only once the source is probed.
    *clip = c.source->Probed() ? c.source->info : ClipInfo();
    *startTime = c.startTime;
    *endTime = c.endTime;
    return true;
}
