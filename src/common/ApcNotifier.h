#pragma once

// ApcNotifier: lets a Qt event loop run the asynchronous procedure calls queued to its
// thread. Constructed on a thread that has a Qt event dispatcher, it binds that thread's
// ApcQueue to the thread's Qt event queue: every call queued is posted as an event and runs
// in its turn among the thread's other events.
//
// Every ApcNotifier of one thread shares a single binding, which lives while any of them does.
// A queued call may destroy the ApcNotifier that ran it. An ApcNotifier stays on the thread
// that made it.

#include <memory>

#include <QObject>

#include "platform/Platform.h"

class ApcNotifier : public QObject {
    Q_OBJECT
public:
    explicit ApcNotifier(QObject* parent = nullptr);
    ~ApcNotifier() override;

    // False when the thread has no Qt event dispatcher or its queue no descriptor.
    bool isValid() const { return binding_ != nullptr; }
    const std::shared_ptr<platform::ApcQueue>& queue() const { return queue_; }

    struct Binding;  // the thread's shared binding

private:
    std::shared_ptr<platform::ApcQueue> queue_;
    std::shared_ptr<Binding> binding_;
};
