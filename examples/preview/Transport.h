#pragma once

#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

// The transport bar: frame steps, play/pause, a scrub slider over the programme, the time, the
// volume and mute. It only shows state and asks; the monitor window talks to the player.
class Transport : public QWidget {
    Q_OBJECT

public:
    explicit Transport(QWidget* parent = nullptr);

    void setDuration(double seconds);
    // Programme time, and the clip with the time inside its file, as the player reports them.
    void setPosition(double programme, int clip, double fileTime);
    void setPlaying(bool playing);

    // The slider's position in programme milliseconds, and the time label's text.
    int sliderMs() const;
    QString timeText() const;

signals:
    void playPauseClicked();
    void stepBack();
    void stepForward();
    void scrubbed(double programmeSeconds);
    void volumeChanged(double volume);  // 0 to 1
    void muteChanged(bool muted);

private:
    void showTime(double programme);

    QPushButton* m_back;
    QPushButton* m_play;
    QPushButton* m_forward;
    QSlider* m_scrub;
    QLabel* m_time;
    QSlider* m_volume;
    QCheckBox* m_mute;
    double m_duration = 0;
    QString m_clipText;
};
