#include "common/ApcNotifier.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELA_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VELA_TSAN)
#include <sanitizer/tsan_interface.h>
// Qt hands a posted event over under a lock of its own, inside the uninstrumented libQt5Core;
// these tell the thread checker about that hand-over.
#define VELA_HANDED_OVER(p) __tsan_release(p)
#define VELA_TAKEN_OVER(p) __tsan_acquire(p)
#else
#define VELA_HANDED_OVER(p) ((void)(p))
#define VELA_TAKEN_OVER(p) ((void)(p))
#endif

namespace {

// One queued call's turn in the thread's event queue.
class CallEvent : public QEvent {
public:
    explicit CallEvent(uint64_t n) : QEvent(type()), number(n) {}
    static QEvent::Type type() {
        static const int t = QEvent::registerEventType();
        return static_cast<QEvent::Type>(t);
    }
    const uint64_t number;
};

// Receives the thread's call events and runs the calls they stand for.
class Runner : public QObject {
public:
    explicit Runner(std::shared_ptr<platform::ApcQueue> q) : queue(std::move(q)) {}

    bool event(QEvent* e) override {
        VELA_TAKEN_OVER(e);
        if (e->type() != CallEvent::type()) {
            return QObject::event(e);
        }
        ++depth;
        queue->runUpTo(static_cast<CallEvent*>(e)->number);
        // A call that spun a nested event loop may have retired this runner meanwhile; it goes
        // once the outermost call has returned.
        if (--depth == 0 && retired) {
            deleteLater();
        }
        return true;
    }

    // From any thread, under the queue's lock.
    static void Post(void* runner, uint64_t number) {
        auto* e = new CallEvent(number);
        VELA_HANDED_OVER(e);
        QCoreApplication::postEvent(static_cast<Runner*>(runner), e);
    }

    std::shared_ptr<platform::ApcQueue> queue;
    int depth = 0;         // calls in progress (a call may spin a nested event loop)
    bool retired = false;  // its binding has gone while a call was in progress
};

}  // namespace

// The calls reach the thread through its Qt event queue, each as an event of its own, so that
// they run in the order they were queued among the thread's other events (as calls queued to
// a thread and messages posted to it run in the order they come): a call queued after an
// event was posted runs after that event, and one queued before it runs before it, whichever
// threads queued and posted them.
struct ApcNotifier::Binding {
    Runner* runner = nullptr;

    ~Binding() {
        runner->queue->bind(nullptr, nullptr);
        if (runner->depth > 0) {
            runner->retired = true;  // destroyed by a call this runner is running
        } else {
            delete runner;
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
    auto binding = std::make_shared<Binding>();
    binding->runner = new Runner(queue_);
    queue_->bind(&Runner::Post, binding->runner);
    tlsBinding = binding;
    binding_ = std::move(binding);
}

ApcNotifier::~ApcNotifier() = default;
