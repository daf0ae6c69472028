// Preview window: drawn by the output layer once it exists.
#include "player/Player.h"

bool Player::CreatePreview() {
    return true;
}
void Player::PreparePreview() {}
void Player::UploadFrame(const VelaAVFrameWrap&) {}
void Player::DrawPreview() {}
void Player::DestroyPreview() {}
