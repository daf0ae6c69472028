#pragma once

#include <QVector>
#include <QWidget>

class QTreeWidget;

// One clip of the timeline: a stretch [in, out] of a file, in seconds of that file.
struct Clip {
    QString file;
    double in = 0;
    double out = 0;
};

// The timeline list: each clip with its in and out points and where it starts in the
// programme; the playing clip is selected. Add and Remove ask the monitor window to edit.
class TimelinePanel : public QWidget {
    Q_OBJECT

public:
    explicit TimelinePanel(QWidget* parent = nullptr);

    void setClips(const QVector<Clip>& clips);
    void setCurrent(int index);

signals:
    void addRequested(const Clip& clip);
    void removeRequested(int index);
    void jumpRequested(int index);  // a double-click: go to the clip's in point

private:
    void askForClip();

    QTreeWidget* m_list;
};
