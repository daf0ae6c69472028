#pragma once

#include <QObject>

class MonitorWindow;

// A session run from the command line, for tests and screenshots: the programme is held
// paused; once it has shown its start, seek to a programme time, and when the seek's result is
// in, save a picture of the window and print what the monitor shows; then optionally quit.
class ScriptedSession : public QObject {
    Q_OBJECT

public:
    // Made before the clips are added, so that it sees the programme's first seek.
    ScriptedSession(MonitorWindow* window, double seekTo, QString screenshot, bool quit);
    // After the clips are added: holds the programme paused (the first clip starts it).
    void begin();

private:
    void seekReported(bool seek);
    void finish();

    MonitorWindow* m_window;
    double m_seekTo;
    QString m_screenshot;
    bool m_quit;
    int m_seeksSeen = 0;
};
