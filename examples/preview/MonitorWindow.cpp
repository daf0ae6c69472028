#include "MonitorWindow.h"

#include <QSplitter>
#include <QVBoxLayout>

#include "Transport.h"
#include "VelaPlayer.h"
#include "VideoView.h"
#include "velacompositor/VelaImage.h"

namespace {
constexpr int kVideoTag = 1;  // names this monitor's frames in sigVideoFrame

// Numbers (times, the volume) go to the player as text; it reads them with QString::toDouble.
QString text(double value) {
    return QString::number(value, 'g', 12);
}
}  // namespace

MonitorWindow::MonitorWindow(bool useEffects, QWidget* parent)
    : QWidget(parent),
      m_player(CreateVideo(/*useHardware=*/true, /*windowMode=*/false, /*dropLateFrames=*/true,
                           useEffects)),
      m_video(new VideoView),
      m_timeline(new TimelinePanel),
      m_transport(new Transport) {
    setWindowTitle(QStringLiteral("VelaPlayer preview"));
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(m_video);
    split->addWidget(m_timeline);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    auto* column = new QVBoxLayout(this);
    column->addWidget(split, 1);
    column->addWidget(m_transport);

    // The GPU path needs the video tag before the first frame; without GPU support the effect
    // stage converts on the CPU whatever was asked.
    if (useEffects && m_player->getSuppoortEffectState() == 0) {
        m_player->SetVideoTagID(kVideoTag);
    }
    connectPlayer();

    connect(m_transport, &Transport::playPauseClicked, this, [this] {
        if (m_playing) {
            m_player->Pause();
        } else {
            m_player->Play();
        }
    });
    connect(m_transport, &Transport::stepBack, this, [this] { m_player->GoPrevFrame(); });
    connect(m_transport, &Transport::stepForward, this, [this] { m_player->GoNextFrame(); });
    connect(m_transport, &Transport::scrubbed, this,
            [this](double t) { m_player->SetTotalProgress(text(t)); });
    connect(m_transport, &Transport::volumeChanged, this,
            [this](double v) { m_player->SetVolume(text(v)); });
    connect(m_transport, &Transport::muteChanged, this,
            [this](bool muted) { m_player->SetMuted(muted); });
    connect(m_timeline, &TimelinePanel::addRequested, this, &MonitorWindow::addClip);
    connect(m_timeline, &TimelinePanel::removeRequested, this, &MonitorWindow::removeClip);
    connect(m_timeline, &TimelinePanel::jumpRequested, this,
            [this](int index) { m_player->GoVideoTime(index, text(m_clips.value(index).in)); });
}

MonitorWindow::~MonitorWindow() {
    m_player->Release();
}

void MonitorWindow::connectPlayer() {
    // Frames: a direct connection, so the image is copied while it is valid. It is emitted on
    // this thread.
    connect(
        m_player, &VelaPlayer::sigVideoFrame, this,
        [this](int, const VelaImage* image) { m_video->showImage(image); }, Qt::DirectConnection);
    // The rest come from the player's own threads; the automatic connection queues them here.
    connect(m_player, &VelaPlayer::sigTimeUpdate, this, &MonitorWindow::timeReported);
    connect(m_player, &VelaPlayer::sigSeekTimeUpdate, this,
            [this](bool, int clip, const QString& fileTime, const QString& programmeTime) {
                timeReported(clip, fileTime, programmeTime);
            });
    connect(m_player, &VelaPlayer::sigPlay, this, [this] {
        m_playing = true;
        m_transport->setPlaying(true);
    });
    connect(m_player, &VelaPlayer::sigPause, this, [this](const QString&) {
        m_playing = false;
        m_transport->setPlaying(false);
    });
    // The end of the programme: the player rewinds to its start, paused.
    connect(m_player, &VelaPlayer::sigAudioTime, this,
            [this](const QString&) { m_transport->setPosition(0, 0, m_clips.value(0).in); });
}

bool MonitorWindow::addClip(const Clip& clip) {
    if (!m_player->AppendVideo(clip.file, text(clip.in), text(clip.out))) {
        return false;
    }
    m_clips.append(clip);
    m_timeline->setClips(m_clips);
    m_transport->setDuration(m_player->GetDuration());
    return true;
}

void MonitorWindow::removeClip(int index) {
    if (m_player->RemoveVideo(index)) {
        m_clips.removeAt(index);
        m_timeline->setClips(m_clips);
        m_transport->setDuration(m_player->GetDuration());
    }
}

void MonitorWindow::timeReported(int clip, const QString& fileTime, const QString& programmeTime) {
    m_transport->setPosition(programmeTime.toDouble(), clip, fileTime.toDouble());
    m_timeline->setCurrent(clip);
}
