#pragma once

#include <QImage>
#include <QWidget>

class VelaImage;

// The video area: shows the latest frame, scaled to fit and centred on black.
class VideoView : public QWidget {
    Q_OBJECT

public:
    explicit VideoView(QWidget* parent = nullptr);

    // Copies the frame of a sigVideoFrame. The image lives only while the signal runs, so this
    // is called from a direct connection, on the thread that created the player.
    void showImage(const VelaImage* image);

    // Where the picture is drawn, in this widget's coordinates; empty before the first frame.
    QRect pictureRect() const;

    // "memory" (CPU path), "gl" (GPU path) or empty: the kind of the last frame.
    QString lastKind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_picture;
    QString m_kind;
};
