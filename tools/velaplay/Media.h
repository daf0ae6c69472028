#pragma once

#include <QString>
#include <QStringList>

namespace velaplay {

// Runs the ffmpeg tool with `args` (after its quiet, non-interactive defaults).
bool runFfmpeg(const QStringList& args, QString* error);

// One sample clip of the demo: every frame shows its number in large digits and as 16 bars
// along the top (bar k bright when bit k of the number is set), over a colour of its own.
struct SampleClip {
    QString file;
    QString label;   // drawn before the number
    QString colour;  // ffmpeg colour, e.g. 0xB03030
    int width;
    int height;
    int rate;
    double seconds;
    int toneHz;
};

// The ffmpeg arguments that make `clip` (H.264 video, AAC sound).
QStringList sampleClipArguments(const SampleClip& clip);

}  // namespace velaplay
