#pragma once

// Ways for a test on the host's thread to wait in Qt's event loop until a condition holds,
// with a time limit as a hang guard.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <functional>

// Runs the host's event loop until `done` holds (false when `ms` pass first), processing
// events in slices of up to 5 ms.
inline bool RunUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

// Runs a blocking QEventLoop, as a host's exec() does, until `done` holds (looked at every
// `pollMs`) or `ms` pass. The thread sleeps between events, so the engine's threads have the
// CPU.
inline bool RunBlockingUntil(const std::function<bool()>& done, int ms, int pollMs) {
    if (done()) {
        return true;
    }
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) {
            loop.quit();
        }
    });
    poll.start(pollMs);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}
