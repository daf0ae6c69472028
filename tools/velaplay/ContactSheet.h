#pragma once

#include <QImage>
#include <QString>
#include <QVector>

namespace velaplay {

// Collects one thumbnail per interval of programme time and lays them out in a grid, each
// with its time written under it.
class ContactSheet {
public:
    explicit ContactSheet(double interval = 0.5, int cellWidth = 192, int cellHeight = 144,
                          int maxCells = 120);

    // Offers a received frame shown at programme time `seconds`. The frame is kept (as a
    // thumbnail) when it falls into another interval than the frame kept last, so a seek
    // back in time starts new cells too. Returns true when the frame was kept.
    bool offer(double seconds, const QImage& frame, const QString& note = QString());

    int cellCount() const { return m_cells.size(); }
    // Offers that were refused because the sheet was full.
    int overflow() const { return m_overflow; }

    // The sheet; a small image saying "no frames" when nothing was kept. The captions use a
    // built-in pixel font, so no GUI application is needed.
    QImage render() const;
    bool save(const QString& path) const;

private:
    struct Cell {
        QImage thumb;
        double seconds;
        QString note;
    };
    double m_interval;
    int m_cellWidth;
    int m_cellHeight;
    int m_maxCells;
    long long m_lastBucket;
    bool m_any = false;
    int m_overflow = 0;
    QVector<Cell> m_cells;
};

// "12.5 s" style caption: programme seconds with two decimals.
QString formatSeconds(double seconds);

}  // namespace velaplay
