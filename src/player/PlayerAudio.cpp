// Audio output: until the device exists, nothing is played and the clock runs on its own.
#include "player/Player.h"

void Player::OnAudioStreamOpened(int, int sampleRate, int, int bufferBytes) {
    if (outputSampleRate > 0 && audioFrameBytes > 0) {
        return;
    }
    outputSampleRate = sampleRate;
    audioFrameBytes = bufferBytes;
}

bool Player::OnAudioPacketQueued() {
    return true;
}

bool Player::FeedAudio() {
    return false;
}
void Player::PauseAudio() {}
void Player::ResetAudio() {}
void Player::RestartAudio() {}
void Player::CloseAudio() {}
