#pragma once

#include <QVector>
#include <QWidget>

#include "TimelinePanel.h"

class Transport;
class VelaPlayer;
class VideoView;

// The preview monitor: one player, its video area, timeline list and transport bar. Every
// call to the player is made here, on the thread that created it.
class MonitorWindow : public QWidget {
    Q_OBJECT

public:
    // useEffects: frames through the GPU effect stage where the machine supports it, else
    // converted on the CPU.
    explicit MonitorWindow(bool useEffects, QWidget* parent = nullptr);
    ~MonitorWindow() override;

    bool addClip(const Clip& clip);
    VelaPlayer* player() const { return m_player; }
    VideoView* video() const { return m_video; }
    Transport* transport() const { return m_transport; }

private:
    void connectPlayer();
    void removeClip(int index);
    void timeReported(int clip, const QString& fileTime, const QString& programmeTime);

    VelaPlayer* m_player;
    VideoView* m_video;
    TimelinePanel* m_timeline;
    Transport* m_transport;
    QVector<Clip> m_clips;
    bool m_playing = false;
};
