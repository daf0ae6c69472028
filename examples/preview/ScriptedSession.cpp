#include "ScriptedSession.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "MonitorWindow.h"
#include "Transport.h"
#include "VelaPlayer.h"
#include "VideoView.h"

ScriptedSession::ScriptedSession(MonitorWindow* window, double seekTo, QString screenshot,
                                 bool quit)
    : QObject(window),
      m_window(window),
      m_seekTo(seekTo),
      m_screenshot(std::move(screenshot)),
      m_quit(quit) {
    // Connected after the window's own receivers, so they have updated the monitor first.
    connect(window->player(), &VelaPlayer::sigSeekTimeUpdate, this,
            [this](bool seek, int, const QString&, const QString&) { seekReported(seek); });
}

void ScriptedSession::begin() {
    // Paused before the programme plays on to a cut, whose own seek would come in between.
    m_window->player()->Pause();
}

void ScriptedSession::seekReported(bool seek) {
    if (!seek) {
        return;
    }
    if (++m_seeksSeen == 1) {
        // The programme's own first seek, to its start, is done: now ours. The seek's frame is
        // shown before its result is reported, so the result is the moment to look.
        m_window->player()->SetTotalProgress(QString::number(m_seekTo, 'g', 12));
    } else if (m_seeksSeen == 2) {
        // After the window's receivers, and after anything they asked to repaint.
        QTimer::singleShot(0, this, &ScriptedSession::finish);
    }
}

void ScriptedSession::finish() {
    const QRect picture = m_window->video()->pictureRect().translated(
        m_window->video()->mapTo(m_window, QPoint(0, 0)));
    bool saved = true;
    if (!m_screenshot.isEmpty()) {
        saved = m_window->grab().save(m_screenshot);
    }
    std::printf("slider_ms=%d\ntime=%s\nframe_kind=%s\npicture=%d,%d,%d,%d\n",
                m_window->transport()->sliderMs(),
                m_window->transport()->timeText().toLocal8Bit().constData(),
                m_window->video()->lastKind().toLocal8Bit().constData(), picture.x(), picture.y(),
                picture.width(), picture.height());
    std::fflush(stdout);
    if (m_quit) {
        QApplication::exit(saved ? 0 : 1);
    }
}
