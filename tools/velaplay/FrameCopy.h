#pragma once

#include <QImage>
#include <QString>

class VelaImage;

namespace velaplay {

// What a received frame was and its pixels, copied while the frame pointer is valid.
struct CopiedFrame {
    QString kind;  // "memory", "gl" or "unknown"
    long width = 0;
    long height = 0;
    QImage image;  // null when the pixels could not be read
};

// Copies a frame of sigVideoFrame. A CPU image holds libyuv ARGB (bytes B, G, R, A), which
// is QImage's RGB32 layout on a little-endian machine.
CopiedFrame copyFrame(const VelaImage* frame);

// Reads the number that the numbered-bar clips draw (16 vertical bars, bar k bright when bit
// k is set) from the row at a sixteenth of the height; -1 when the row shows no such bars.
int readBarNumber(const QImage& image);

}  // namespace velaplay
