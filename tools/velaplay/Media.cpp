/*
 * Runs the external ffmpeg program and builds the command line that makes one numbered test clip.
 * sampleClipArguments only assembles text: a filter graph and encoder settings around the
 * SampleClip's values. runFfmpeg puts its defaults before the list it is given and hands it to
 * runTool, which blocks until the process ends and reports a failure as false plus a message in
 * *error.
 */
#include "Media.h"

#include <QProcess>
#include <cmath>

namespace velaplay {

namespace {

// Waits up to 10 s for the start and 120 s for the end. error must point to a string; output may
// be null.
bool runTool(const QString& program, const QStringList& args, QByteArray* output, QString* error) {
    QProcess p;
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start();
    if (!p.waitForStarted(10000)) {
        *error = QStringLiteral("cannot run %1: %2").arg(program, p.errorString());
        return false;
    }
    // With its input closed, a tool that reads stdin sees end of file instead of waiting.
    p.closeWriteChannel();
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        *error = QStringLiteral("%1 did not finish").arg(program);
        return false;
    }
    if (output) {
        *output = p.readAllStandardOutput();
    }
    // exitCode() is meaningless after a crash, so exitStatus() is tested first.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        *error = QStringLiteral("%1 failed: %2")
                     .arg(program, QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

}  // namespace

bool runFfmpeg(const QStringList& args, QString* error) {
    QStringList all{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                    QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-y")};
    all += args;
    return runTool(QStringLiteral("ffmpeg"), all, nullptr, error);
}

// Bar X is bright when bit X of frame number N is 1: frame 5 (binary 101) lights columns 0 and 2.
// The commas inside the expression are escaped because a bare one would end the filter.
QStringList sampleClipArguments(const SampleClip& c) {
    const QString d = QString::number(c.seconds);
    const QString r = QString::number(c.rate);
    // A height of 480 gives a strip of 60 pixels; below 64 the minimum of 8 applies.
    const int strip = std::max(8, c.height / 8);
    // Bars: drawn 16x2 (one pixel column per bit; 4:2:0 needs two rows) and scaled up without
    // filtering.
    const QString bars = QStringLiteral(
                             "color=c=black:s=16x2:r=%1:d=%2,format=yuv420p,"
                             "geq=lum='if(mod(floor(N/pow(2\\,X))\\,2)\\,235\\,16)':cb=128:cr=128,"
                             "scale=%3:%4:flags=neighbor[bars]")
                             .arg(r, d)
                             .arg(c.width)
                             .arg(strip);
    // Adding half the strip's height to y centres the number in the area below the bars. Qt's
    // arg() leaves %{n} alone, so drawtext receives it and expands it to the frame number.
    const QString picture =
        QStringLiteral(
            "color=c=%1:s=%2x%3:r=%4:d=%5,format=yuv420p,"
            "drawtext=text='%6 %{n}':fontsize=%7:fontcolor=white:borderw=2:"
            "x=(w-tw)/2:y=(h-th)/2+%8,"
            "drawtext=text='%2x%3 %4 fps':fontsize=%9:fontcolor=white:x=8:y=h-th-8[bg]")
            .arg(c.colour)
            .arg(c.width)
            .arg(c.height)
            .arg(r, d, c.label)
            .arg(c.height / 4)
            .arg(strip / 2)
            .arg(std::max(10, c.height / 16));
    // The sine source is the only -i input, hence 0:a; the pictures come from sources inside the
    // graph.
    return {QStringLiteral("-f"),
            QStringLiteral("lavfi"),
            QStringLiteral("-i"),
            QStringLiteral("sine=frequency=%1:sample_rate=48000:duration=%2").arg(c.toneHz).arg(d),
            QStringLiteral("-filter_complex"),
            bars + QStringLiteral(";") + picture +
                QStringLiteral(";[bg][bars]overlay=0:0,format=yuv420p[v]"),
            QStringLiteral("-map"),
            QStringLiteral("[v]"),
            QStringLiteral("-map"),
            QStringLiteral("0:a"),
            QStringLiteral("-c:v"),
            QStringLiteral("libx264"),
            QStringLiteral("-preset"),
            QStringLiteral("veryfast"),
            QStringLiteral("-pix_fmt"),
            QStringLiteral("yuv420p"),
            QStringLiteral("-c:a"),
            QStringLiteral("aac"),
            QStringLiteral("-b:a"),
            QStringLiteral("96k"),
            c.file};
}

}  // namespace velaplay
