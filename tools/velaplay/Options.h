#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

namespace velaplay {

// One stretch of a file: FILE[@START:END]. A missing START is the file's first frame time and
// a missing END the end of its last frame, filled in later from the component's reading of
// the file (GetClipInfo's fileStart and fileDuration). FILE is a path or a file:// URL.
struct ClipSpec {
    QString file;
    double start = 0.0;
    double end = -1.0;  // < 0: not given
    bool startGiven = false;
    bool hasEnd() const { return end >= 0.0; }
};

// An effect package over a programme range: DIR@START:END (seconds).
struct EffectSpec {
    QString path;
    double start = 0.0;
    double end = 0.0;
};

struct Options {
    QVector<ClipSpec> clips;
    QVector<EffectSpec> effects;
    bool hasSeek = false;
    double seek = 0.0;  // programme time, seconds
    int step = 0;       // frame steps after the start (or the seek): > 0 forward, < 0 back
    bool hasVolume = false;
    QString volume;  // handed to SetVolume as the text given
    bool mute = false;
    bool window = false;
    bool effectsEnabled = false;  // CreateVideo's fourth flag
    bool hardware = false;
    bool dropLateFrames = true;
    QString framesDir;
    QString sheetFile;
    double sheetInterval = 0.5;  // seconds of programme time between contact-sheet cells
    double maxSeconds = 0.0;     // 0: no time-out
    bool quiet = false;          // no progress line
    QString library;             // explicit path of libVelaPlayer.so
    bool demo = false;
    QString outDir;
    QString effectsDir;  // where --demo looks for effect packages
    bool help = false;
};

// Splits "TEXT@A:B" into TEXT, A and B when the text ends in such a range; A and B may be
// empty. The last '@' counts, so a path holding '@' still works when a range follows it.
// Returns false when there is no well-formed range (range* are then untouched).
bool splitRange(const QString& arg, QString* text, QString* rangeStart, QString* rangeEnd);

// The local path of a clip argument: a path as it is, a file:// URL (of no host or
// "localhost") percent-decoded to its path. Other URLs are refused with *error set.
bool localPath(const QString& arg, QString* path, QString* error);

// Parses a clip argument. Returns false with *error set on malformed input.
bool parseClip(const QString& arg, ClipSpec* clip, QString* error);
// Parses an effect argument; both times are required.
bool parseEffect(const QString& arg, EffectSpec* effect, QString* error);

// Parses the command line (without the program name). Returns false with *error set.
bool parseArguments(const QStringList& args, Options* options, QString* error);

QString usageText();

}  // namespace velaplay
