/*
 * Turns the bar's buttons and sliders into signals, and shows the state it is given through its
 * setters. The scrub slider works in whole milliseconds, while signals and setters use seconds. A
 * drag emits scrubbed and updates the label at once; reported positions come back through
 * setPosition, which moves the slider only when the user is not holding it.
 */
#include "Transport.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace {
QString clock(double seconds) {
    // Rounding to whole milliseconds before splitting lets carries work: 59.9996 becomes 60000 ms
    // and reads 1:00.000, not 0:60.000. Negative times show as zero, and minutes run past 59.
    const qint64 ms = qRound64(qMax(0.0, seconds) * 1000);
    return QStringLiteral("%1:%2.%3")
        .arg(ms / 60000)
        .arg(ms / 1000 % 60, 2, 10, QLatin1Char('0'))
        .arg(ms % 1000, 3, 10, QLatin1Char('0'));
}
}  // namespace

Transport::Transport(QWidget* parent)
    : QWidget(parent),
      m_back(new QPushButton(QStringLiteral("|<"))),
      m_play(new QPushButton(QStringLiteral("Play"))),
      m_forward(new QPushButton(QStringLiteral(">|"))),
      m_scrub(new QSlider(Qt::Horizontal)),
      m_time(new QLabel),
      m_volume(new QSlider(Qt::Horizontal)),
      m_mute(new QCheckBox(QStringLiteral("Mute"))) {
    m_back->setToolTip(QStringLiteral("Previous frame"));
    m_forward->setToolTip(QStringLiteral("Next frame"));
    m_scrub->setObjectName(QStringLiteral("scrub"));
    m_volume->setRange(0, 100);
    // Set before valueChanged is connected below, so building the bar emits no volumeChanged.
    m_volume->setValue(100);
    m_volume->setMaximumWidth(100);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : {static_cast<QWidget*>(m_back), static_cast<QWidget*>(m_play),
                       static_cast<QWidget*>(m_forward)}) {
        row->addWidget(w);
    }
    row->addWidget(m_scrub, 1);
    row->addWidget(m_time);
    row->addWidget(m_volume);
    row->addWidget(m_mute);

    connect(m_back, &QPushButton::clicked, this, &Transport::stepBack);
    connect(m_forward, &QPushButton::clicked, this, &Transport::stepForward);
    connect(m_play, &QPushButton::clicked, this, &Transport::playPauseClicked);
    // Each move of the handle seeks; the player merges seeks that wait for its worker.
    connect(m_scrub, &QSlider::sliderMoved, this, [this](int ms) {
        showTime(ms / 1000.0);
        emit scrubbed(ms / 1000.0);
    });
    connect(m_volume, &QSlider::valueChanged, this,
            [this](int v) { emit volumeChanged(v / 100.0); });
    connect(m_mute, &QCheckBox::toggled, this, &Transport::muteChanged);
    showTime(0);
}

void Transport::setDuration(double seconds) {
    m_duration = seconds;
    m_scrub->setRange(0, qRound(seconds * 1000));
    // setRange pulls the value into the new range, so the label is read back from the slider: at
    // 9000 ms, a cut to 7 seconds shows 7.
    showTime(m_scrub->value() / 1000.0);
}

void Transport::setPosition(double programme, int clip, double fileTime) {
    // Clip indexes count from 0 but are shown from 1. The text is stored even during a drag, and
    // the next showTime displays it.
    m_clipText = QStringLiteral("clip %1 at %2").arg(clip + 1).arg(clock(fileTime));
    if (!m_scrub->isSliderDown()) {  // the user's hand wins while it holds the handle
        // setValue does not emit sliderMoved, so following the player never sends a seek back to
        // it.
        m_scrub->setValue(qRound(programme * 1000));
        showTime(programme);
    }
}

void Transport::setPlaying(bool playing) {
    m_play->setText(playing ? QStringLiteral("Pause") : QStringLiteral("Play"));
}

int Transport::sliderMs() const {
    return m_scrub->value();
}

QString Transport::timeText() const {
    return m_time->text();
}

void Transport::showTime(double programme) {
    m_time->setText(
        QStringLiteral("%1 / %2  %3").arg(clock(programme), clock(m_duration), m_clipText));
}
