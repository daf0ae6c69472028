// Audio output: a ring of four 64 KiB buffers inside the engine, filled one decoded chunk at a
// time and played by the device, which applies volume and mute as it plays. A buffer submitted
// to a drained device re-anchors the clock.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
// Sound that starts this much later than where the feed stands is preceded by silence.
constexpr double kSoundGap = 0.1;
// When a buffer written now to a drained device starts to sound: the device takes it at its
// next pull, and pulls come one device buffer apart (20 ms). Anchoring the clock at `now`
// instead would put every picture up to that much before its sound.
int64_t DrainedDeviceStart(const output::AudioPosition& p, int64_t now) {
    if (p.lastPullTime == 0 || p.bytesPerSecond <= 0 || p.deviceBufferBytes == 0) {
        return now;  // no pull since the open or the reset: the first one is at hand
    }
    const int64_t period = static_cast<int64_t>(p.deviceBufferBytes) * 10000000 / p.bytesPerSecond;
    const int64_t next = p.lastPullTime + period;
    return next > now && next - now <= period ? next : now;
}
}  // namespace

void Player::OnAudioStreamOpened(int channels, int sampleRate, int bps, int bufferBytes) {
    if (outputSampleRate > 0 && audioFrameBytes > 0) {
        return;
    }
    // Stored before the device is tried, so a failed open is not retried by later files. The
    // device opens on the creating thread when the edit's turn comes (DeliverOpenings).
    outputSampleRate = sampleRate;
    audioFrameBytes = bufferBytes;
    probedAudio = {channels, sampleRate, bps};
}

void Player::OpenAudioDevice(int channels, int sampleRate, int bps) {
    for (int i = 0; i < kAudioBuffers; ++i) {
        waveHeaders[i].data = audioBuffers[i];
        waveHeaders[i].user = static_cast<uintptr_t>(i);
    }
    output::AudioFormat format;
    format.channels = channels;
    format.sampleRate = sampleRate;
    format.bitsPerSample = 8 * bps;
    if (audioDevice.Open(format, &Player::OnWaveDone, this)) {
        bytesPerSample = bps;
    }
}

void Player::SubmitBuffer(int length) {
    output::AudioBufferHeader& h = waveHeaders[writeIndex];
    audioDevice.Unprepare(&h);
    h.length = static_cast<uint32_t>(length);
    if (audioDevice.Prepare(&h) == output::AudioResult::Ok) {
        audioDevice.Write(&h);
    }
    fillBytes = 0;
    std::lock_guard<std::mutex> lock(audioLock);
    writeIndex = (writeIndex + 1) % kAudioBuffers;
    ringFull = writeIndex == playIndex;
}

void Player::FeedFrom(ClipDecoder* decoder, const Current& c, double from) {
    feed = Feed();
    feed.filledTo = from;
    soundFedTo = -HUGE_VAL;
    aheadFedTo = -HUGE_VAL;
    feed.decoder = decoder;
    feed.from = from;
    if (c.valid) {
        feed.to = c.endTime;
    }
}

bool Player::AdvanceFeed(bool sameDecoderOnly) {
    const Current c = CurrentEntry();
    if (feed.ahead || !c.valid) {
        return false;  // one entry ahead at most: the rest waits for the cut
    }
    const Current n = EntryAt(c.next);
    // A pre-roll made before a seek the worker took since is of an older serial: not fed.
    const Preroll preroll = preroller.Look();
    if (!n.valid || !preroll.For(n.index, n.entry, n.source, n.startTime, commandSerial)) {
        return false;
    }
    const bool continuation =
        preroll.state == Preroll::State::AwaitFrame && preroll.decoder == feed.decoder;
    if (!continuation && (sameDecoderOnly || preroll.state != Preroll::State::Ready)) {
        return false;
    }
    if (!continuation) {
        if (fillBytes > 0 && preroll.decoder->GetStreamInfo().audioStream < 0) {
            SubmitFilled();  // no sound of the next entry's joins the last buffer: it goes now
        }
        feed.decoder = preroll.decoder;
        feed.from = n.startTime;
        feed.filledTo = n.startTime;
        feed.rest.clear();
        tempo.Reset();  // what the stretch holds is the playing decoder's sound
    }
    feed.to = n.endTime;
    feed.shift = c.endTime - n.startTime;
    feed.ahead = true;
    feed.done = false;
    return true;
}

bool Player::FeedAudio() {
    // The buffer at writeIndex belongs to the device while the whole ring is queued.
    if (RingFull()) {
        return false;
    }
    if (feed.done && !AdvanceFeed()) {
        return false;
    }
    ClipDecoder* decoder = feed.decoder;
    if (!decoder) {
        return false;
    }
    double seconds = 0;
    int bytes = 0;
    std::vector<uint8_t> rest;
    std::vector<uint8_t> silence;
    const uint8_t* chunk = nullptr;
    if (!feed.rest.empty()) {
        rest.swap(feed.rest);
        chunk = rest.data();
        bytes = static_cast<int>(rest.size());
        seconds = feed.restSeconds;
    } else {
        chunk = NextAudioChunk(decoder, &seconds, &bytes);
    }
    if (!chunk || bytes <= 0) {
        if (fillBytes > 0 && endOfFileReached && !feed.ahead && decoder == playing.load()) {
            // The whole file is read and its sound decoded: the last buffer goes out now
            // (where the entry ends past the sound, no cut at its end sends it).
            SubmitFilled();
        }
        return false;
    }
    // Only the entry's stretch of the file is heard: a chunk is cut at the in point and at the
    // end, to the sample.
    // A stretched chunk's sample stands for `speed` samples of the file.
    const int rate = outputSampleRate;
    const double speed = std::max(clockRate.load(), PlayerTempo::kMinTempo);
    constexpr int kFrameBytes = 4;  // 16-bit stereo
    if (rate > 0) {
        const double length = static_cast<double>(bytes / kFrameBytes) * speed / rate;
        if (seconds + length <= feed.from) {
            return true;  // wholly before the in point
        }
        if (seconds < feed.from) {
            const int skip = std::min(bytes / kFrameBytes,
                                      static_cast<int>((feed.from - seconds) * rate / speed + 0.5));
            chunk += skip * kFrameBytes;
            bytes -= skip * kFrameBytes;
            seconds += static_cast<double>(skip) * speed / rate;
        }
        // Sound that starts later than where the feed stands (the stream's sound begins after
        // the in point, or pauses) is preceded by silence, so that it is heard at its own time
        // instead of moving the clock (which follows the sound) past the pictures before it.
        const double gap = std::min(seconds, feed.to) - feed.filledTo;
        if (feed.filledTo > -1e299 && gap > kSoundGap && feed.rest.empty()) {
            const int frames =
                std::min(static_cast<int>(gap * rate / speed), kAudioBufferBytes / kFrameBytes);
            feed.rest.assign(chunk, chunk + bytes);
            feed.restSeconds = seconds;
            silence.assign(static_cast<size_t>(frames) * kFrameBytes, 0);
            chunk = silence.data();
            bytes = static_cast<int>(silence.size());
            seconds = feed.filledTo;
        }
        // Split halves go on in the same decoder: the chunk goes on into the second half.
        if (seconds + static_cast<double>(bytes / kFrameBytes) * speed / rate > feed.to &&
            !AdvanceFeed(true)) {
            const int keep =
                std::max(0, static_cast<int>((feed.to - seconds) * rate / speed + 0.5));
            if (keep * kFrameBytes < bytes) {
                feed.rest.assign(chunk + keep * kFrameBytes, chunk + bytes);
                feed.restSeconds = seconds + static_cast<double>(keep) * speed / rate;
            }
            bytes = std::min(bytes, keep * kFrameBytes);
            feed.done = true;
            if (!feed.ahead) {
                soundFedTo = feed.to;  // the sound goes on to the entry's end
            }
        }
        if (bytes <= 0) {
            if (fillBytes > 0 && !AdvanceFeed()) {
                SubmitFilled();  // the entry's last sound goes out now, not with the next
            }
            return true;
        }
    }
    // A chunk never runs past the end of a buffer: the buffer goes out first.
    bytes = std::min(bytes, kAudioBufferBytes);
    if (fillBytes + bytes > kAudioBufferBytes) {
        SubmitFilled();
        if (RingFull()) {
            return true;  // the chunk is lost only if the ring has no room at all
        }
    }
    if (fillBytes == 0) {
        bufferStartTimes[writeIndex] = seconds;
        bufferShifts[writeIndex] = feed.shift;
        bufferAhead[writeIndex] = feed.ahead;
        bufferCuts[writeIndex] = cutsMade;
    }
    if (rate > 0) {
        const double end = seconds + static_cast<double>(bytes / kFrameBytes) * speed / rate;
        feed.filledTo = end;
        if (feed.ahead) {
            aheadFedTo = std::max(aheadFedTo, end);
        } else if (end > soundFedTo.load()) {
            soundFedTo = end;
        }
    }
    // Unscaled: the device applies volume and mute as the sound leaves, so that a change is
    // heard at once rather than after the ring's second or so of sound.
    std::memcpy(audioBuffers[writeIndex] + fillBytes, chunk, static_cast<size_t>(bytes));
    fillBytes += bytes;

    if (fillBytes + decoder->GetAudioBufferSize() > kAudioBufferBytes) {
        SubmitFilled();
    } else if (feed.done && !AdvanceFeed()) {
        SubmitFilled();  // the entry's last sound goes out now, not with the next
    }
    return true;
}

void Player::SubmitFilled() {
    if (TestAndClear(RingDrained)) {
        if (paused) {
            audioDevice.Pause();  // the buffer waits on the paused device
        } else {
            // The sound of this buffer starts on the drained device at its next pull: the
            // clock is re-anchored to it.
            const int64_t start =
                DrainedDeviceStart(audioDevice.GetPosition(), platform::Now100ns());
            // In the playing entry's file time: the buffer may hold the next entry's sound, fed
            // before the cut, or, once the cut was made, the sound of the entry before it.
            double shift = bufferShifts[writeIndex];
            if (bufferCuts[writeIndex] != cutsMade) {
                shift = bufferAhead[writeIndex] ? 0 : -lastCutShift;
            }
            audioClockBase = AddTicks(start, -ToClockTicks(bufferStartTimes[writeIndex] + shift));
        }
    }
    SubmitBuffer(fillBytes);
}

bool Player::OnAudioPacketQueued() {
    if (paused) {
        return true;
    }
    // While the clock waits for a frame the sound asks for more whatever it holds, so that
    // reading goes on to the next video packet, which runs the clock (OnVideoPacketQueued).
    // The decoder's own note that it wants video is not enough: a read that ended on a video
    // packet just before the clock found no frame clears it after the clock has set it.
    const bool clockWaits = (statusFlags.load() & FramePending) != 0;
    // The playing decoder's sound is not wanted once the feed has reached its entry's end.
    if (RingFull() || feed.decoder != playing.load() || feed.done) {
        return !clockWaits;
    }
    if (SoundSilent()) {
        // No sound at this rate: what is read is dropped.
        if (ClipDecoder* d = playing.load()) {
            DropAudio(d);
        }
        return !clockWaits;
    }
    return FeedAudio() && RingFull() && !clockWaits;
}

bool Player::RingFull() {
    std::lock_guard<std::mutex> lock(audioLock);
    return ringFull;
}

void Player::OnWaveDone(void* instance, output::AudioBufferHeader*) {
    auto* self = static_cast<Player*>(instance);
    {
        std::lock_guard<std::mutex> lock(self->audioLock);
        self->playIndex = (self->playIndex + 1) % kAudioBuffers;
        self->ringFull = false;
        if (self->writeIndex == self->playIndex) {
            self->SetFlag(RingDrained);
        }
    }
    // The refill runs on the worker, outside the device's notification.
    self->SetFlag(RefillWanted);
    self->wakeEvent.set();
}

void Player::RefillAudio() {
    // A returned buffer is refilled from what is queued until the ring is full again. Feeding
    // only one chunk would leave the decoder's audio side satisfied, so reading would go on
    // only as far as the video needs, and the ring would slowly run dry.
    for (;;) {
        if (RingFull()) {
            return;
        }
        if (!FeedAudio()) {
            break;  // the queue ran dry: the decoder now wants audio packets
        }
    }
    if (feed.ahead && feed.decoder != playing.load()) {
        // The next entry's sound, before the cut: its prepared decoder is read here (its reads
        // feed the ring through the pre-roll's sink).
        feed.decoder->ReadPackets();
        return;
    }
    if (endOfFileReached || paused) {
        return;
    }
    SetFlag(ReadWanted);
}

void Player::SetVolume(float v) {
    volume.store(v);
    audioDevice.SetVolume(v);
}

void Player::SetMuted(bool m) {
    muted.store(m);
    audioDevice.SetMuted(m);
}

void Player::PauseAudio() {
    audioDevice.Pause();
}

void Player::ResetAudio() {
    audioDevice.Reset();
    fillBytes = 0;
    tempo.Reset();
}

void Player::RestartAudio() {
    audioDevice.Restart();
}

void Player::CloseAudio() {
    audioDevice.Close();
}

void Player::OnEndOfFile() {
    endOfFileReached = true;
    if (fillBytes > 0) {
        SubmitBuffer(fillBytes);
    }
}
