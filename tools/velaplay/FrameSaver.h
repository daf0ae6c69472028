#pragma once

#include <QImage>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace velaplay {

// Writes PNG files on a thread of its own, so that encoding large frames never holds up the
// host thread. The hand-over uses a standard mutex, which thread checkers can see.
class FrameSaver {
public:
    // Called on the saver's thread for a file that could not be written.
    explicit FrameSaver(std::function<void(const QString&)> onFailure);
    ~FrameSaver();  // waits for the pending files
    FrameSaver(const FrameSaver&) = delete;
    FrameSaver& operator=(const FrameSaver&) = delete;

    void save(const QImage& image, const QString& path);
    // Waits until every file asked for so far is written.
    void waitForDone();

private:
    void run();

    std::function<void(const QString&)> m_onFailure;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::pair<QImage, QString>> m_queue;  // m_lock
    bool m_busy = false;                             // m_lock
    bool m_stop = false;                             // m_lock
    std::thread m_thread;
};

}  // namespace velaplay
