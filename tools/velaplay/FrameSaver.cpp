/*
 * Hands images from the calling thread to one writer thread through a queue guarded by m_lock.
 * m_wake announces work or the stop, and m_idle announces that the queue is empty and nothing is
 * being written.
 */
#include "FrameSaver.h"

namespace velaplay {

// The thread is the last member declared, so run() finds the others already built.
FrameSaver::FrameSaver(std::function<void(const QString&)> onFailure)
    : m_onFailure(std::move(onFailure)), m_thread([this] { run(); }) {}

FrameSaver::~FrameSaver() {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void FrameSaver::save(const QImage& image, const QString& path) {
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_queue.emplace_back(image, path);
    }
    m_wake.notify_one();
}

void FrameSaver::waitForDone() {
    std::unique_lock<std::mutex> l(m_lock);
    m_idle.wait(l, [this] { return m_queue.empty() && !m_busy; });
}

void FrameSaver::run() {
    std::unique_lock<std::mutex> l(m_lock);
    for (;;) {
        m_wake.wait(l, [this] { return m_stop || !m_queue.empty(); });
        if (m_queue.empty()) {
            return;  // stopping with nothing left to write
        }
        std::pair<QImage, QString> job = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        l.unlock();
        // Written without the lock, so save() never waits for encoding; m_busy keeps waitForDone()
        // waiting meanwhile.
        if (!job.first.save(job.second, "PNG")) {
            m_onFailure(job.second);
        }
        job = {};
        l.lock();
        m_busy = false;
        if (m_queue.empty()) {
            m_idle.notify_all();
        }
    }
}

}  // namespace velaplay
