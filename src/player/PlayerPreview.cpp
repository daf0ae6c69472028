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
            previewClientWidth = e.width;
            previewClientHeight = e.height;
            QueueApc(PreviewResizedApc);
        }
    });
}

void Player::PreparePreview() {
    if (preview) {
        preview->OpenVideo(videoWidth, videoHeight);
    }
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
    self->OnResize(self->previewClientWidth, self->previewClientHeight);
}

void Player::DestroyPreview() {
    if (preview) {
        preview->Destroy();
    }
}
