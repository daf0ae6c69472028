// preview: a preview monitor for a timeline of clips, built on the installed VelaPlayer.
//
//   preview [--cpu] [--clip FILE@IN:OUT]... [--seek SECONDS --screenshot FILE.png [--quit]]
#include <QApplication>
#include <QCommandLineParser>
#include <cstdio>

#include "MonitorWindow.h"
#include "ScriptedSession.h"

namespace {
// FILE@IN:OUT, times in seconds of the file.
bool parseClip(const QString& text, Clip* clip) {
    const int at = text.lastIndexOf('@');
    const QStringList range = text.mid(at + 1).split(':');
    bool inOk = false;
    bool outOk = false;
    // Zero is refused too, since it means an empty file name. This has to come before range[0] and
    // range[1] are read, which need both parts to exist.
    if (at <= 0 || range.size() != 2) {
        return false;
    }
    *clip = {text.left(at), range[0].toDouble(&inOk), range[1].toDouble(&outOk)};
    // By now *clip is overwritten even when the result is false, so a caller may use it only on
    // true. An empty range such as 4:4 is refused.
    return inOk && outOk && clip->out > clip->in;
}
}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Preview monitor for a timeline of clips"));
    cli.addHelpOption();
    const QCommandLineOption clipOption(QStringLiteral("clip"),
                                        QStringLiteral("A clip, FILE@IN:OUT (seconds)."),
                                        QStringLiteral("clip"));
    const QCommandLineOption cpuOption(QStringLiteral("cpu"),
                                       QStringLiteral("Convert frames on the CPU, no effects."));
    const QCommandLineOption seekOption(QStringLiteral("seek"),
                                        QStringLiteral("Scripted: seek to this programme time."),
                                        QStringLiteral("seconds"));
    const QCommandLineOption shotOption(QStringLiteral("screenshot"),
                                        QStringLiteral("Scripted: then save the window here."),
                                        QStringLiteral("file"));
    const QCommandLineOption quitOption(QStringLiteral("quit"),
                                        QStringLiteral("Scripted: then quit."));
    cli.addOptions({clipOption, cpuOption, seekOption, shotOption, quitOption});
    // Ends the program itself on --help or an unknown option, so no window appears in those cases.
    cli.process(app);

    MonitorWindow window(!cli.isSet(cpuOption));
    window.resize(800, 600);
    window.show();
    // Stays null without --seek, so --screenshot and --quit do nothing on their own.
    ScriptedSession* session = nullptr;
    if (cli.isSet(seekOption)) {
        session = new ScriptedSession(&window, cli.value(seekOption).toDouble(),
                                      cli.value(shotOption), cli.isSet(quitOption));
    }
    for (const QString& text : cli.values(clipOption)) {
        Clip clip;
        // addClip sees only clips that parsed. The first clip that fails either step ends the
        // program with status 2, before the event loop starts.
        if (!parseClip(text, &clip) || !window.addClip(clip)) {
            std::fprintf(stderr, "preview: cannot add the clip %s\n", qPrintable(text));
            return 2;
        }
    }
    // Begun only after every clip was added, so the scripted seek starts with the whole timeline
    // in place.
    if (session) {
        session->begin();
    }
    return app.exec();
}
