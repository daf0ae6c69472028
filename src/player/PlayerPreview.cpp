// Window mode: frames are decoded as RGBA at the programme's size and drawn letter-boxed in
// the engine's own preview window.
#include "player/Player.h"

bool Player::CreatePreview() {
    preview = std::make_unique<output::PreviewWindow>();
    // Runs on the window layer's thread: the engine handles its window's size on the
    // creating thread, as a window procedure would. A window closed by the user sends nothing
    // more; the engine keeps its handles and plays on, and its later draws show nothing.
    return preview->Create([this](const output::PreviewWindow::Event& e) {
        if (e.kind == output::PreviewWindow::EventKind::Resized) {
            previewClientSize = static_cast<uint64_t>(static_cast<uint32_t>(e.width)) << 32 |
                                static_cast<uint32_t>(e.height);
            QueueApc<PreviewResizedApc>();
        }
    });
}

void Player::UploadFrame(const VelaAVFrameWrap& frame) {
    if (preview && frame.GetFrame() && frame.GetData(0)) {
        preview->UploadFrame(frame.GetData(0), frame.GetWidth(), frame.GetHeight(),
                             frame.GetLineSize(0));
    }
}

void Player::DrawPreview() {
    if (preview) {
        preview->Draw();
    }
}

void Player::OnResize(int width, int height) {
    if (!preview || width <= 0 || height <= 0) {
        return;  // a minimised window changes nothing
    }
    preview->Resize(width, height);
}

void Player::PreviewResizedApc(void* p) {
    auto* self = static_cast<Player*>(p);
    const uint64_t size = self->previewClientSize;
    self->OnResize(static_cast<int32_t>(size >> 32), static_cast<int32_t>(size & 0xffffffffu));
}

void Player::DestroyPreview() {
    if (preview) {
        preview->Destroy();
    }
}
