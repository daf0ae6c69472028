// The playback rate: the clock runs at the host's rate, and the sound is time-stretched from
// 0.5 to 2 (pitch kept) and silent at other rates.
#include <algorithm>
#include <cmath>

#include "decoder/ClipDecoder.h"
#include "player/Player.h"

namespace {
constexpr double kMaxRate = 8.0;
// Slower than this the clock would all but stand still (and its conversions grow past any
// range): such rates are refused.
constexpr double kMinRate = 1.0 / 64;
}  // namespace

bool Player::SetPlaybackRate(double rate) {
    if (!std::isfinite(rate) || std::abs(rate) < kMinRate) {
        return false;
    }
    rate = std::clamp(rate, -kMaxRate, kMaxRate);
    if (rateRequested.exchange(rate) == rate) {
        return true;
    }
    // The clock, the sound and the decoder start again from where the picture stands: the
    // seek's batch takes the new rate (ApplyRate), and without an entry the first one's does.
    const Position p = GetPosition();
    GoVideoTime(p.index, p.fileTime);
    return true;
}

void Player::ApplyRate() {
    clockRate = rateRequested.load();
}

bool Player::SoundSilent() const {
    const double rate = clockRate.load();
    return !(rate >= PlayerTempo::kMinTempo && rate <= PlayerTempo::kMaxTempo);
}

void Player::DropAudio(ClipDecoder* decoder) {
    double seconds = 0;
    int bytes = 0;
    while (decoder->DecodeAudio(&seconds, &bytes)) {
    }
}

const uint8_t* Player::NextAudioChunk(ClipDecoder* decoder, double* seconds, int* bytes) {
    const double rate = clockRate.load();
    if (rate == 1.0) {
        return decoder->DecodeAudio(seconds, bytes);
    }
    if (SoundSilent()) {
        DropAudio(decoder);  // the queue does not grow while the picture plays on
        return nullptr;
    }
    const int maxBytes = decoder->GetAudioBufferSize();
    if (maxBytes <= 0) {
        return nullptr;
    }
    while (tempo.Pending() < maxBytes) {
        double t = 0;
        int n = 0;
        const uint8_t* chunk = decoder->DecodeAudio(&t, &n);
        if (!chunk || n <= 0) {
            break;
        }
        tempo.Push(chunk, n, t, rate, outputSampleRate.load());
    }
    if (static_cast<int>(tempoChunk.size()) < maxBytes) {
        tempoChunk.resize(static_cast<size_t>(maxBytes));
    }
    // At most one decoded chunk's size, so the ring's submission rule holds as at rate 1.
    const int n = tempo.Pull(tempoChunk.data(), maxBytes, seconds);
    if (n <= 0) {
        return nullptr;
    }
    *bytes = n;
    return tempoChunk.data();
}
