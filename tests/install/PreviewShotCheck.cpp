// Checks a screenshot of the preview example after its scripted seek:
//
//   preview_shot_check SHOT.png FRAME SLIDER_MS < what-the-example-printed
//
// The example prints key=value lines, among them picture=x,y,w,h (where it drew the frame in
// the window) and slider_ms=N (its scrub slider). The slider must stand at SLIDER_MS (within a
// frame of 25 fps) and the picture must show frame FRAME of the test clip: its 16 bars read
// the same number at a quarter, half and three quarters of the picture's height.
#include <QImage>
#include <QMap>
#include <QRect>
#include <QStringList>
#include <QTextStream>
#include <cstdio>
#include <cstdlib>

#include "support/FrameNumber.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: preview_shot_check SHOT.png FRAME SLIDER_MS < report\n");
        return 2;
    }
    const int wantFrame = std::atoi(argv[2]);
    const int wantSlider = std::atoi(argv[3]);

    QMap<QString, QString> report;
    QTextStream in(stdin);
    for (QString line; in.readLineInto(&line);) {
        const int eq = line.indexOf('=');
        if (eq > 0) {
            report.insert(line.left(eq), line.mid(eq + 1));
        }
    }
    const QStringList p = report.value(QStringLiteral("picture")).split(',');
    if (p.size() != 4 || !report.contains(QStringLiteral("slider_ms"))) {
        std::fprintf(stderr, "preview_shot_check: the report lacks picture= or slider_ms=\n");
        return 1;
    }
    const QRect picture(p[0].toInt(), p[1].toInt(), p[2].toInt(), p[3].toInt());
    const int slider = report.value(QStringLiteral("slider_ms")).toInt();

    const QImage shot =
        QImage(QString::fromLocal8Bit(argv[1])).convertToFormat(QImage::Format_RGBA8888);
    if (shot.isNull() || picture.isEmpty() || !shot.rect().contains(picture)) {
        std::fprintf(stderr, "preview_shot_check: no picture inside the screenshot\n");
        return 1;
    }
    int failures = 0;
    if (std::abs(slider - wantSlider) > 40) {
        std::fprintf(stderr, "preview_shot_check: the slider stands at %d ms, not %d\n", slider,
                     wantSlider);
        ++failures;
    }
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const int y = picture.top() + picture.height() * quarter / 4;
        const uint8_t* row = shot.constScanLine(y) + 4 * picture.left();
        const int frame = FrameNumberFromRgba(row, picture.width());
        if (frame != wantFrame) {
            std::fprintf(stderr, "preview_shot_check: row %d shows frame %d, not %d\n", y, frame,
                         wantFrame);
            ++failures;
        }
    }
    if (failures == 0) {
        std::printf("preview_shot_check: frame %d at the slider's %d ms\n", wantFrame, slider);
    }
    return failures == 0 ? 0 : 1;
}
