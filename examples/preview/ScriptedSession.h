#pragma once

#include <QObject>

class MonitorWindow;

// A session run from the command line, for tests and screenshots: once the programme has
// started, pause, seek to a programme time, and when the seek's result is in, save a picture
// of the window and print what the monitor shows; then optionally quit.
class ScriptedSession : public QObject {
    Q_OBJECT

public:
    ScriptedSession(MonitorWindow* window, double seekTo, QString screenshot, bool quit);

private:
    void seekReported(bool seek);
    void finish();

    MonitorWindow* m_window;
    double m_seekTo;
    QString m_screenshot;
    bool m_quit;
    int m_seeksSeen = 0;
};
