/*
 * Thins a run of timed frames to one thumbnail per time interval, then paints the kept ones as a
 * captioned grid. Offered frames are filtered by interval and capacity, and only those kept are
 * scaled down and stored, so memory grows with the cells and not with the frames offered.
 * Rendering reads the stored cells without changing them, so it can be repeated or mixed with
 * further offers. Captions are painted as small filled rectangles from the glyph table.
 */
#include "ContactSheet.h"

#include <QPainter>
#include <cmath>
#include <cstdint>

namespace velaplay {

namespace {
constexpr int kMargin = 8;
// Text is 7 * 2 = 14 pixels high, which leaves 4 pixels above and below it in this band.
constexpr int kCaption = 22;
constexpr int kTextScale = 2;  // each font pixel drawn as 2x2

// A 5x7 pixel font for the captions, so the sheet needs no font files and no GUI
// application (which would load a platform plugin). Rows top down, bit 4 leftmost.
struct Glyph {
    char c;
    uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
    {'n', {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11}},
    {'o', {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E}},
    {'f', {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08}},
    {'r', {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10}},
    {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}},
    {'e', {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E}},
};

const Glyph* glyphFor(QChar c) {
    for (const Glyph& g : kFont) {
        if (QLatin1Char(g.c) == c) {
            return &g;
        }
    }
    return nullptr;  // drawn as a blank
}

// Each character takes five columns plus a one-column gap, and the last gap is dropped: "0.50 s"
// is (6 * 6 - 1) * 2 = 70 pixels wide.
int textWidth(const QString& text) {
    return text.isEmpty() ? 0 : (6 * text.size() - 1) * kTextScale;
}

// Draws `text` centred in `box`; characters outside the font are blanks.
void drawText(QPainter& p, const QRect& box, const QString& text, const QColor& colour) {
    int x = box.x() + (box.width() - textWidth(text)) / 2;
    const int y = box.y() + (box.height() - 7 * kTextScale) / 2;
    for (QChar c : text) {
        if (const Glyph* g = glyphFor(c)) {
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    // Column 0 tests bit 4, so a row of 0x11 lights the first and last columns.
                    if (g->rows[row] & (0x10 >> col)) {
                        p.fillRect(x + col * kTextScale, y + row * kTextScale, kTextScale,
                                   kTextScale, colour);
                    }
                }
            }
        }
        // Characters without a glyph advance too, which keeps the text in step with textWidth().
        x += 6 * kTextScale;
    }
}
}  // namespace

QString formatSeconds(double seconds) {
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', 2);
}

// A zero, negative or NaN interval falls back to 0.5, because offer() divides by it.
ContactSheet::ContactSheet(double interval, int cellWidth, int cellHeight, int maxCells)
    : m_interval(interval > 0 ? interval : 0.5),
      m_cellWidth(cellWidth),
      m_cellHeight(cellHeight),
      m_maxCells(maxCells),
      m_lastBucket(0) {}

bool ContactSheet::offer(double seconds, const QImage& frame, const QString& note) {
    if (frame.isNull() || !std::isfinite(seconds)) {
        return false;
    }
    // Rounding down, not towards zero, keeps times just below 0 apart from those just above: at an
    // interval of 0.5, -0.1 gives -1 and 0.1 gives 0.
    const long long bucket = static_cast<long long>(std::floor(seconds / m_interval));
    // Until a frame is kept, m_lastBucket means nothing; without m_any a first frame at time 0
    // would be refused as a repeat of interval 0.
    if (m_any && bucket == m_lastBucket) {
        return false;
    }
    // Checked after the interval test, so repeats of the last kept interval don't count as
    // overflow. A refusal leaves m_lastBucket alone, so once full, each further frame outside that
    // interval is counted.
    if (m_cells.size() >= m_maxCells) {
        ++m_overflow;
        return false;
    }
    m_any = true;
    m_lastBucket = bucket;
    m_cells.push_back(
        {frame.scaled(m_cellWidth, m_cellHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation)
             .convertToFormat(QImage::Format_RGB32),
         seconds, note});
    return true;
}

QImage ContactSheet::render() const {
    if (m_cells.isEmpty()) {
        QImage empty(m_cellWidth + 2 * kMargin, m_cellHeight + 2 * kMargin, QImage::Format_RGB32);
        empty.fill(QColor(32, 32, 32));
        QPainter p(&empty);
        drawText(p, empty.rect(), QStringLiteral("no frames"), Qt::white);
        return empty;
    }
    const int n = m_cells.size();
    // At least six a row; larger sheets grow to about twice as wide as tall in cells.
    const int columns = std::min(n, std::max(6, static_cast<int>(std::ceil(std::sqrt(2.0 * n)))));
    // Rounds up so a partly filled last row gets its space: 50 cells give 10 columns and 5 rows, 7
    // cells give 6 columns and 2 rows.
    const int rows = (n + columns - 1) / columns;
    const int pitchX = m_cellWidth + kMargin;
    const int pitchY = m_cellHeight + kCaption + kMargin;
    // Each pitch includes the margin after its cell, so one extra margin closes the left and top
    // edges.
    QImage sheet(kMargin + columns * pitchX, kMargin + rows * pitchY, QImage::Format_RGB32);
    sheet.fill(QColor(32, 32, 32));

    QPainter p(&sheet);
    for (int i = 0; i < n; ++i) {
        const Cell& c = m_cells[i];
        const int x = kMargin + (i % columns) * pitchX;
        const int y = kMargin + (i / columns) * pitchY;
        // Thumbnails keep their aspect ratio and may not fill the cell; the rest stays black.
        p.fillRect(x, y, m_cellWidth, m_cellHeight, Qt::black);
        p.drawImage(x + (m_cellWidth - c.thumb.width()) / 2,
                    y + (m_cellHeight - c.thumb.height()) / 2, c.thumb);
        QString caption = formatSeconds(c.seconds);
        if (!c.note.isEmpty()) {
            caption += QStringLiteral("  ") + c.note;
        }
        drawText(p, QRect(x, y + m_cellHeight, m_cellWidth, kCaption), caption,
                 QColor(230, 230, 230));
    }
    p.end();
    return sheet;
}

bool ContactSheet::save(const QString& path) const {
    // Renders afresh on each call and writes PNG whatever the suffix of the path; false means the
    // image could not be written.
    return render().save(path, "PNG");
}

}  // namespace velaplay
