/*
 * Shows the clips as table rows and turns user actions into signals, keeping no clip list of its
 * own. A row's position is the clip index that the remove and jump signals carry. The monitor
 * window edits its own list once the player accepts, then passes it all back through setClips,
 * which rebuilds the rows so that positions and indexes agree again.
 */
#include "TimelinePanel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

TimelinePanel::TimelinePanel(QWidget* parent) : QWidget(parent), m_list(new QTreeWidget) {
    m_list->setHeaderLabels({QStringLiteral("#"), QStringLiteral("file"), QStringLiteral("in"),
                             QStringLiteral("out"), QStringLiteral("starts at")});
    m_list->setRootIsDecorated(false);
    m_list->header()->setStretchLastSection(false);
    m_list->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    auto* add = new QPushButton(QStringLiteral("Add..."));
    auto* remove = new QPushButton(QStringLiteral("Remove"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(add);
    buttons->addWidget(remove);
    buttons->addStretch();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_list);
    column->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, &TimelinePanel::askForClip);
    connect(remove, &QPushButton::clicked, this, [this] {
        if (QTreeWidgetItem* item = m_list->currentItem()) {
            emit removeRequested(m_list->indexOfTopLevelItem(item));
        }
    });
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        emit jumpRequested(m_list->indexOfTopLevelItem(item));
    });
}

void TimelinePanel::setClips(const QVector<Clip>& clips) {
    m_list->clear();
    double start = 0;
    for (int i = 0; i < clips.size(); ++i) {
        const Clip& c = clips[i];
        m_list->addTopLevelItem(new QTreeWidgetItem(
            {QString::number(i + 1), QFileInfo(c.file).fileName(), QString::number(c.in),
             QString::number(c.out), QString::number(start)}));
        // Each clip starts where the lengths before it add up to: clips [2, 5] and [10, 14] start
        // at 0 and 3.
        start += c.out - c.in;
    }
}

void TimelinePanel::setCurrent(int index) {
    QTreeWidgetItem* item = m_list->topLevelItem(index);
    // An index with no row gives null and is ignored. Time reports keep naming the same clip, so a
    // row already current is left alone.
    if (item && item != m_list->currentItem()) {
        m_list->setCurrentItem(item);
    }
}

// The component reads no file lengths for the host: the editor knows its clips' in and out
// points, so they are asked for here.
void TimelinePanel::askForClip() {
    const QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Add a clip"));
    if (file.isEmpty()) {
        return;
    }
    bool ok = false;
    const double in =
        QInputDialog::getDouble(this, QStringLiteral("In point"),
                                QStringLiteral("Seconds into the file:"), 0, 0, 1e6, 3, &ok);
    if (!ok) {
        return;
    }
    const double out =
        QInputDialog::getDouble(this, QStringLiteral("Out point"),
                                QStringLiteral("Seconds into the file:"), in + 5, in, 1e6, 3, &ok);
    // The dialog's minimum is the in point itself, so out can equal in; the strict test drops such
    // an empty clip, as well as a cancelled dialog.
    if (ok && out > in) {
        emit addRequested({file, in, out});
    }
}
