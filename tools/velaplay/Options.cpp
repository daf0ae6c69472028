/*
 * Turns the command line into an Options value or an error message. parseArguments walks the
 * arguments once, left to right; clip arguments go to parseClip and the values of --effect to
 * parseEffect. Both cut off the time range with splitRange before they look at the rest, and
 * parseClip then passes the file part through localPath. These parsers fill a local object and
 * copy it to the caller's only on success, so a failed call leaves the target as it was. Whether a
 * file exists is not checked here.
 */
#include "Options.h"

#include <QRegularExpression>
#include <QUrl>
#include <cmath>

namespace velaplay {

namespace {

bool parseNumber(const QString& text, double* value) {
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(v)) {
        return false;
    }
    *value = v;
    return true;
}

}  // namespace

bool splitRange(const QString& arg, QString* text, QString* rangeStart, QString* rangeEnd) {
    const int at = arg.lastIndexOf(QLatin1Char('@'));
    if (at < 0) {
        return false;
    }
    const QString range = arg.mid(at + 1);
    const int colon = range.indexOf(QLatin1Char(':'));
    if (colon < 0 || range.indexOf(QLatin1Char(':'), colon + 1) >= 0) {
        return false;
    }
    *text = arg.left(at);
    *rangeStart = range.left(colon);
    *rangeEnd = range.mid(colon + 1);
    return true;
}

// path may point to the same string as arg, as it does in parseClip: *path is written last, after
// the final read of arg.
bool localPath(const QString& arg, QString* path, QString* error) {
    // A scheme followed by "//": a URL. Anything else ("C:x", "a:b.mp4") is a path.
    static const QRegularExpression url(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://"));
    const QRegularExpressionMatch m = url.match(arg);
    if (!m.hasMatch()) {
        *path = arg;
        return true;
    }
    if (m.captured(1).compare(QLatin1String("file"), Qt::CaseInsensitive) != 0) {
        *error = QStringLiteral(
                     "'%1' is a %2 URL: only local files (a path or a file:// URL) "
                     "are played")
                     .arg(arg, m.captured(1));
        return false;
    }
    const QUrl u(arg, QUrl::StrictMode);
    const QString host = u.host();
    if (!u.isValid() ||
        (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)) {
        *error = QStringLiteral("'%1' is not a file:// URL of this machine").arg(arg);
        return false;
    }
    const QString local = u.path(QUrl::FullyDecoded);
    if (local.isEmpty() || u.hasQuery() || u.hasFragment()) {
        *error = QStringLiteral("'%1' names no local file").arg(arg);
        return false;
    }
    *path = local;
    return true;
}

// Without a well-formed range the whole argument is the file. A name that itself ends like a range
// can be given with an empty one: "x@a:b@:" splits at the last '@' into the file "x@a:b" and no
// times.
bool parseClip(const QString& arg, ClipSpec* clip, QString* error) {
    QString file, a, b;
    ClipSpec c;
    if (!splitRange(arg, &file, &a, &b)) {
        c.file = arg;
    } else {
        c.file = file;
        // Tells a missing START from an explicit 0, since c.start is 0 in both cases.
        c.startGiven = !a.isEmpty();
        if (!a.isEmpty() && !parseNumber(a, &c.start)) {
            *error = QStringLiteral("bad start time in '%1'").arg(arg);
            return false;
        }
        if (!b.isEmpty() && !parseNumber(b, &c.end)) {
            *error = QStringLiteral("bad end time in '%1'").arg(arg);
            return false;
        }
        // hasEnd() reads a negative end as "not given", so an explicit "@1:-5" would silently play
        // to the end of the file if it were let through.
        if (!b.isEmpty() && c.end < 0.0) {
            *error = QStringLiteral("negative end time in '%1'").arg(arg);
            return false;
        }
    }
    if (c.file.isEmpty()) {
        *error = QStringLiteral("empty file name in '%1'").arg(arg);
        return false;
    }
    if (!localPath(c.file, &c.file, error)) {
        return false;
    }
    if (c.start < 0.0) {
        *error = QStringLiteral("negative start time in '%1'").arg(arg);
        return false;
    }
    // Without a START, c.start is still 0 here, so "a.mp4@:0" is refused; "a.mp4@3:" has no end to
    // compare and passes.
    if (c.hasEnd() && c.end <= c.start) {
        *error = QStringLiteral("end time not after start time in '%1'").arg(arg);
        return false;
    }
    *clip = c;
    return true;
}

bool parseEffect(const QString& arg, EffectSpec* effect, QString* error) {
    QString path, a, b;
    EffectSpec e;
    if (!splitRange(arg, &path, &a, &b) || path.isEmpty() || !parseNumber(a, &e.start) ||
        !parseNumber(b, &e.end)) {
        *error = QStringLiteral("effect must be DIR@START:END, got '%1'").arg(arg);
        return false;
    }
    if (e.end < e.start) {
        *error = QStringLiteral("effect end before its start in '%1'").arg(arg);
        return false;
    }
    e.path = path;
    *effect = e;
    return true;
}

// Clips and effects add up in the order given; for other options that take a value, the last one
// wins. Rules that depend on several options are checked after the loop, so the order of options
// does not matter to them.
bool parseArguments(const QStringList& args, Options* options, QString* error) {
    Options o;
    bool effectFlag = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // Options that take a value accept "--opt VALUE" and "--opt=VALUE".
        QString name = a, inlineValue;
        // Kept apart from inlineValue so that "--frames=" counts as an empty value and does not
        // take the next argument instead.
        bool hasInline = false;
        if (a.startsWith(QLatin1String("--"))) {
            // Only the first '=' splits: "--sheet=a=b.png" gives the value "a=b.png".
            const int eq = a.indexOf(QLatin1Char('='));
            if (eq > 0) {
                name = a.left(eq);
                inlineValue = a.mid(eq + 1);
                hasInline = true;
            }
        }
        // Without an inline value this takes the next argument and advances i, so the loop does
        // not see it again. It must therefore run once per option. A leading '-' is not examined,
        // which lets "--step -3" work.
        auto value = [&](QString* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(name);
                return false;
            }
            *out = args[++i];
            return true;
        };
        auto number = [&](double* out) {
            QString v;
            if (!value(&v)) {
                return false;
            }
            if (!parseNumber(v, out)) {
                *error = QStringLiteral("%1: '%2' is not a number").arg(name, v);
                return false;
            }
            return true;
        };
        auto noValue = [&]() {
            if (hasInline) {
                *error = QStringLiteral("%1 takes no value").arg(name);
                return false;
            }
            return true;
        };

        // Parsing goes on after this, so a malformed argument further along still makes the call
        // fail.
        if (name == QLatin1String("-h") || name == QLatin1String("--help")) {
            o.help = true;
        } else if (name == QLatin1String("--seek")) {
            if (!number(&o.seek)) {
                return false;
            }
            o.hasSeek = true;
        } else if (name == QLatin1String("--step")) {
            QString v;
            if (!value(&v)) {
                return false;
            }
            bool ok = false;
            o.step = v.trimmed().toInt(&ok);
            if (!ok) {
                *error = QStringLiteral("--step: '%1' is not a whole number").arg(v);
                return false;
            }
        } else if (name == QLatin1String("--volume")) {
            double v = 0;
            if (!number(&v)) {
                return false;
            }
            if (v < 0.0) {
                *error = QStringLiteral("--volume must not be negative");
                return false;
            }
            o.hasVolume = true;
            o.volume = QString::number(v);
        } else if (name == QLatin1String("--mute")) {
            if (!noValue()) {
                return false;
            }
            o.mute = true;
        } else if (name == QLatin1String("--window")) {
            if (!noValue()) {
                return false;
            }
            o.window = true;
        } else if (name == QLatin1String("--effects")) {
            if (!noValue()) {
                return false;
            }
            o.effectsEnabled = true;
        } else if (name == QLatin1String("--effect")) {
            QString v;
            EffectSpec e;
            if (!value(&v) || !parseEffect(v, &e, error)) {
                return false;
            }
            o.effects.push_back(e);
            effectFlag = true;
        } else if (name == QLatin1String("--hw")) {
            if (!noValue()) {
                return false;
            }
            o.hardware = true;
        } else if (name == QLatin1String("--no-drop")) {
            if (!noValue()) {
                return false;
            }
            o.dropLateFrames = false;
        } else if (name == QLatin1String("--frames")) {
            if (!value(&o.framesDir)) {
                return false;
            }
        } else if (name == QLatin1String("--sheet")) {
            if (!value(&o.sheetFile)) {
                return false;
            }
        } else if (name == QLatin1String("--sheet-interval")) {
            if (!number(&o.sheetInterval)) {
                return false;
            }
            if (o.sheetInterval <= 0.0) {
                *error = QStringLiteral("--sheet-interval must be positive");
                return false;
            }
        } else if (name == QLatin1String("--max-seconds")) {
            if (!number(&o.maxSeconds)) {
                return false;
            }
            // 0 is the default and stands for no time-out, so an explicit 0 is refused; leaving
            // the option out gives no limit.
            if (o.maxSeconds <= 0.0) {
                *error = QStringLiteral("--max-seconds must be positive");
                return false;
            }
        } else if (name == QLatin1String("--quiet")) {
            if (!noValue()) {
                return false;
            }
            o.quiet = true;
        } else if (name == QLatin1String("--lib")) {
            if (!value(&o.library)) {
                return false;
            }
        } else if (name == QLatin1String("--demo")) {
            if (!noValue()) {
                return false;
            }
            o.demo = true;
        } else if (name == QLatin1String("--out")) {
            if (!value(&o.outDir)) {
                return false;
            }
        } else if (name == QLatin1String("--effects-dir")) {
            if (!value(&o.effectsDir)) {
                return false;
            }
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            *error = QStringLiteral("unknown option %1").arg(a);
            return false;
        } else {
            // Reached by arguments without a leading '-', and by a lone "-", which is taken as a
            // file name. A file called "-a.mp4" has to be given as "./-a.mp4".
            ClipSpec c;
            if (!parseClip(a, &c, error)) {
                return false;
            }
            o.clips.push_back(c);
        }
    }
    // Effects need the GPU path, which only the fourth flag of CreateVideo opens.
    if (effectFlag) {
        o.effectsEnabled = true;
    }
    // A request for help is valid without clips or --out, so these checks are skipped for it.
    if (!o.help) {
        if (o.demo) {
            if (!o.clips.isEmpty()) {
                *error = QStringLiteral("--demo makes its own clips; give no files");
                return false;
            }
            if (o.outDir.isEmpty()) {
                *error = QStringLiteral("--demo needs --out DIR");
                return false;
            }
        } else if (o.clips.isEmpty()) {
            *error = QStringLiteral("no clips given");
            return false;
        }
    }
    *options = o;
    return true;
}

// main prints this for --help and after a parse error. The text is written by hand: a change to an
// option in parseArguments, or to a default such as the 0.5 of sheetInterval, has to be repeated
// here.
QString usageText() {
    return QStringLiteral(
        "usage: velaplay [options] FILE[@START:END]...\n"
        "       velaplay --demo --out DIR [options]\n"
        "\n"
        "Plays the clips as one programme through libVelaPlayer and prints every signal\n"
        "as a line of JSON on stdout and a progress line on stderr. FILE is a path or a\n"
        "file:// URL; without START or END the clip starts at the file's first frame or ends\n"
        "after its last. Exits non-zero when nothing played.\n"
        "\n"
        "  --seek SEC          seek to programme time SEC once playing\n"
        "  --step N            then step N frames (negative: back) while paused, and resume\n"
        "  --volume V          volume (1 is unchanged)\n"
        "  --mute              mute the sound\n"
        "  --window            show the frames in the component's preview window\n"
        "  --effects           enable GPU effects\n"
        "  --effect DIR@S:E    add the effect package DIR over programme seconds S to E\n"
        "                      (implies --effects)\n"
        "  --hw                allow hardware decoding\n"
        "  --no-drop           do not drop late frames\n"
        "  --frames DIR        save every received frame as a PNG file\n"
        "  --sheet FILE.png    write a contact sheet of the received frames\n"
        "  --sheet-interval S  programme seconds between contact sheet cells (0.5)\n"
        "  --max-seconds S     give up after S seconds of wall time\n"
        "  --quiet             no progress line\n"
        "  --lib PATH          the component library (default: the installed one, else\n"
        "                      the one in ../lib/ beside this program, for velaplay's Qt)\n"
        "  --demo              make three sample clips in --out DIR and play them\n"
        "  --effects-dir DIR   where --demo looks for effect packages\n");
}

}  // namespace velaplay
