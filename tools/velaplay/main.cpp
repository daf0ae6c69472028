// velaplay: a small host for libVelaPlayer. It loads the component by name, drives it only
// through CreateVideo and the meta-object, and reports every signal.
#include <QDir>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

#include "Demo.h"
#include "Options.h"

int main(int argc, char** argv) {
    // Headless: Qt only paints into images here (the preview window is the component's own),
    // which needs no GUI application and no platform plugin.
    QCoreApplication app(argc, argv);

    QStringList args = app.arguments();
    args.removeFirst();
    velaplay::Options options;
    QString error;
    if (!velaplay::parseArguments(args, &options, &error)) {
        std::fprintf(stderr, "velaplay: %s\n\n%s", error.toLocal8Bit().constData(),
                     velaplay::usageText().toLocal8Bit().constData());
        return 2;
    }
    if (options.help) {
        std::fputs(velaplay::usageText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!options.framesDir.isEmpty() && !QDir().mkpath(options.framesDir)) {
        std::fprintf(stderr, "velaplay: cannot make %s\n",
                     options.framesDir.toLocal8Bit().constData());
        return 1;
    }
    return options.demo ? velaplay::runDemo(options) : velaplay::runPlayer(options, stdout);
}
