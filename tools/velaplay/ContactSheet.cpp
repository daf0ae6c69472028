#include "ContactSheet.h"

#include <QFont>
#include <QPainter>
#include <cmath>

namespace velaplay {

namespace {
constexpr int kMargin = 8;
constexpr int kCaption = 22;
}  // namespace

QString formatSeconds(double seconds) {
    return QStringLiteral("%1 s").arg(seconds, 0, 'f', 2);
}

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
    const long long bucket = static_cast<long long>(std::floor(seconds / m_interval));
    if (m_any && bucket == m_lastBucket) {
        return false;
    }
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
        p.setPen(Qt::white);
        p.drawText(empty.rect(), Qt::AlignCenter, QStringLiteral("no frames"));
        return empty;
    }
    const int n = m_cells.size();
    // At least six a row; larger sheets grow to about twice as wide as tall in cells.
    const int columns = std::min(n, std::max(6, static_cast<int>(std::ceil(std::sqrt(2.0 * n)))));
    const int rows = (n + columns - 1) / columns;
    const int pitchX = m_cellWidth + kMargin;
    const int pitchY = m_cellHeight + kCaption + kMargin;
    QImage sheet(kMargin + columns * pitchX, kMargin + rows * pitchY, QImage::Format_RGB32);
    sheet.fill(QColor(32, 32, 32));

    QPainter p(&sheet);
    QFont font = p.font();
    font.setPixelSize(14);
    p.setFont(font);
    for (int i = 0; i < n; ++i) {
        const Cell& c = m_cells[i];
        const int x = kMargin + (i % columns) * pitchX;
        const int y = kMargin + (i / columns) * pitchY;
        p.fillRect(x, y, m_cellWidth, m_cellHeight, Qt::black);
        p.drawImage(x + (m_cellWidth - c.thumb.width()) / 2,
                    y + (m_cellHeight - c.thumb.height()) / 2, c.thumb);
        QString caption = formatSeconds(c.seconds);
        if (!c.note.isEmpty()) {
            caption += QStringLiteral("  ") + c.note;
        }
        p.setPen(QColor(230, 230, 230));
        p.drawText(QRect(x, y + m_cellHeight, m_cellWidth, kCaption), Qt::AlignCenter, caption);
    }
    p.end();
    return sheet;
}

bool ContactSheet::save(const QString& path) const {
    return render().save(path, "PNG");
}

}  // namespace velaplay
