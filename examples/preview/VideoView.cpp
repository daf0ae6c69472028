#include "VideoView.h"

#include <GL/gl.h>

#include <QPainter>

#include "velacompositor/VelaImage.h"
#include "velacompositor/VelaWGLImage.h"

namespace {

// CPU path: the bytes are B, G, R, A per pixel, which is QImage's RGB32 on this byte order.
QImage fromMemory(const VelaMemoryImage& image) {
    if (!image.bits() || image.width() <= 0 || image.height() <= 0) {
        return QImage();
    }
    return QImage(reinterpret_cast<const uchar*>(image.bits()), int(image.width()),
                  int(image.height()), int(image.bitsPerLine()), QImage::Format_RGB32)
        .copy();
}

// GPU path: bind the texture as a framebuffer (which makes the component's GL context current
// here and restores ours afterwards) and read it back. Row 0 is the frame's first row.
QImage fromTexture(const VelaWGLImage& image) {
    if (image.textureId() == 0 || image.width() <= 0 || image.height() <= 0) {
        return QImage();
    }
    auto binder = const_cast<VelaWGLImage&>(image).bindAsFramebuffer();
    if (!binder.isBound()) {
        return QImage();
    }
    QImage out(int(image.width()), int(image.height()), QImage::Format_RGB32);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(0, 0, out.width(), out.height(), GL_BGRA, GL_UNSIGNED_BYTE, out.bits());
    return glGetError() == GL_NO_ERROR ? out : QImage();
}

}  // namespace

VideoView::VideoView(QWidget* parent) : QWidget(parent) {
    setMinimumSize(320, 180);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void VideoView::showImage(const VelaImage* image) {
    if (const auto* memory = dynamic_cast<const VelaMemoryImage*>(image)) {
        m_picture = fromMemory(*memory);
        m_kind = QStringLiteral("memory");
    } else if (const auto* texture = dynamic_cast<const VelaWGLImage*>(image)) {
        m_picture = fromTexture(*texture);
        m_kind = QStringLiteral("gl");
    }
    update();
}

QRect VideoView::pictureRect() const {
    if (m_picture.isNull()) {
        return QRect();
    }
    const QSize size = m_picture.size().scaled(this->size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void VideoView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!m_picture.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(pictureRect(), m_picture);
    }
}
