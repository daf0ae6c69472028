#include "common/ApcNotifier.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

namespace {

// What the notifier's slot needs; it outlives the binding while a run is in progress.
struct RunState {
    std::shared_ptr<platform::ApcQueue> queue;
    int depth = 0;  // runs in progress (a call may spin a nested event loop)
};

}  // namespace

struct ApcNotifier::Binding {
    std::shared_ptr<RunState> state;
    QSocketNotifier* notifier = nullptr;

    ~Binding() {
        if (state->depth > 0) {
            // Destroyed by a call that this notifier's own activation is running.
            notifier->setEnabled(false);
            notifier->deleteLater();
        } else {
            delete notifier;
        }
    }
};

namespace {
thread_local std::weak_ptr<ApcNotifier::Binding> tlsBinding;
}

ApcNotifier::ApcNotifier(QObject* parent) : QObject(parent), queue_(platform::ApcQueue::current()) {
    binding_ = tlsBinding.lock();
    if (binding_ || queue_->fd() < 0 || !QAbstractEventDispatcher::instance()) {
        return;
    }
    auto state = std::make_shared<RunState>();
    state->queue = queue_;
    auto binding = std::make_shared<Binding>();
    binding->state = state;
    binding->notifier = new QSocketNotifier(queue_->fd(), QSocketNotifier::Read);
    QObject::connect(binding->notifier, &QSocketNotifier::activated, binding->notifier, [state] {
        std::shared_ptr<RunState> keep = state;
        ++keep->depth;
        keep->queue->runPending();
        --keep->depth;
    });
    tlsBinding = binding;
    binding_ = std::move(binding);
}

ApcNotifier::~ApcNotifier() = default;
