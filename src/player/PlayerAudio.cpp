// Audio output: a ring of four 64 KiB buffers inside the engine, filled one decoded chunk at a
// time and played by the device, which applies volume and mute as it plays. A buffer submitted
// to a drained device re-anchors the clock.
#include <algorithm>
#include <cstring>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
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
    // Stored before the device is tried, so a failed open is not retried by later files.
    outputSampleRate = sampleRate;
    audioFrameBytes = bufferBytes;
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

bool Player::FeedAudio() {
    // The buffer at writeIndex belongs to the device while the whole ring is queued.
    if (RingFull()) {
        return false;
    }
    ClipDecoder* decoder = playing;
    if (!decoder) {
        return false;
    }
    double seconds = 0;
    int bytes = 0;
    const uint8_t* chunk = decoder->DecodeAudio(&seconds, &bytes);
    if (!chunk || bytes <= 0) {
        return false;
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
    }
    // Unscaled: the device applies volume and mute as the sound leaves, so that a change is
    // heard at once rather than after the ring's second or so of sound.
    std::memcpy(audioBuffers[writeIndex] + fillBytes, chunk, static_cast<size_t>(bytes));
    fillBytes += bytes;

    if (fillBytes + decoder->GetAudioBufferSize() > kAudioBufferBytes) {
        SubmitFilled();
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
            audioClockBase = start - ToTicks(bufferStartTimes[writeIndex]);
        }
    }
    SubmitBuffer(fillBytes);
}

bool Player::OnAudioPacketQueued() {
    if (paused || RingFull()) {
        return true;
    }
    return FeedAudio() && RingFull();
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
