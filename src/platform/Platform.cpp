/*
 * Implements the waiting primitives of the layer: an auto-reset event, a per-thread queue of calls
 * and a thread that can be joined while such calls run. A queued call goes into a locked deque and
 * raises an eventfd, which lets SleepAlertable and joinAlertable wait in poll for calls, a
 * deadline or the end of a thread. Calls run on the queue's owning thread, with the lock released.
 * A bound event loop can take them by number through runUpTo instead, without resetting the
 * eventfd.
 */
#include "platform/Platform.h"

#include <cstdint>

#include <cerrno>
#include <chrono>
#include <deque>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "platform/ClockSource.h"

namespace platform {

namespace {

// Adds one to an eventfd's counter, making it readable.
void SignalFd(int fd) {
    const uint64_t one = 1;
    // Only an interrupted write is repeated. A write refused because the counter is full needs no
    // retry, as the descriptor is readable then anyway.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Resets a non-blocking eventfd's counter.
void DrainFd(int fd) {
    uint64_t value;
    // On a counter of zero the read fails with EAGAIN and ends the loop, so draining twice does
    // not block; this relies on EFD_NONBLOCK.
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Waits until fd is readable or the timeout (ms, negative: none) passes. Returns true when
// readable.
bool PollReadable(const pollfd* fds, nfds_t count, int64_t timeoutMs) {
    // The deadline is fixed once, so a poll restarted after a signal waits for the remaining time
    // and not for the whole time-out again.
    const int64_t deadline = timeoutMs < 0 ? -1 : RealNow100ns() + timeoutMs * 10000;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - RealNow100ns();
            if (left <= 0) {
                wait = 0;
            } else {
                // Round up so a wait never ends before its time.
                const int64_t ms = (left + 9999) / 10000;
                // With 10001 units left the wait is 2 ms, not 1. A wait cut to the int limit
                // simply goes round the loop again.
                wait = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
            }
        }
        // Room for two descriptors, so count must not exceed 2.
        pollfd copy[2];
        for (nfds_t i = 0; i < count; ++i) {
            copy[i] = fds[i];
            copy[i].revents = 0;
        }
        const int n = poll(copy, count, wait);
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A poll that ran out with a non-zero wait is no answer yet: the loop measures the time
        // again and ends with a poll of zero wait.
        if (wait == 0 || n < 0) {
            return false;
        }
    }
}

}  // namespace

// ---- Event ----

void Event::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting an event that is already set adds nothing: two calls before a wait release one
    // waiter.
    signalled_ = true;
    cv_.notify_one();
}

void Event::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    cv_.wait(lock, [this] { return signalled_; });
    --waiters_;
    signalled_ = false;
}

bool Event::waitFor(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiters_;
    bool woken = true;
    if (milliseconds < 0) {
        cv_.wait(lock, [this] { return signalled_; });
    } else {
        woken = cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return signalled_; });
    }
    --waiters_;
    if (woken) {
        // Consumed only on success; after a time-out there is no signal to reset.
        signalled_ = false;
    }
    return woken;
}

bool Event::waiterBlocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A waiter that has been signalled but has not yet returned still counts in waiters_, so the
    // flag is needed to tell it from one at rest.
    return waiters_ > 0 && !signalled_;
}

// ---- ApcQueue ----

struct ApcQueue::Impl {
    std::mutex mutex;
    std::deque<Item> items;   // guarded by mutex
    bool closed = false;      // guarded by mutex
    uint64_t lastNumber = 0;  // guarded by mutex
    Post post = nullptr;      // guarded by mutex
    void* postContext = nullptr;
    std::thread::id owner;  // set once at creation
};

// Holds the calling thread's queue and closes it as the thread ends.
struct ApcQueueHolder {
    std::shared_ptr<ApcQueue> queue;
    ~ApcQueueHolder() {
        // Other threads may still hold the shared pointer, so the queue can outlive its thread;
        // closing it makes their later queue() calls return false.
        if (queue) {
            queue->close();
        }
    }
};

namespace {
thread_local ApcQueueHolder tlsQueue;
}

ApcQueue::ApcQueue() : impl_(new Impl) {
    impl_->owner = std::this_thread::get_id();
    // On failure fd_ is -1, and queue() then refuses calls.
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

ApcQueue::~ApcQueue() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::shared_ptr<ApcQueue> ApcQueue::current() {
    if (!tlsQueue.queue) {
        tlsQueue.queue.reset(new ApcQueue);
    }
    return tlsQueue.queue;
}

void ApcQueue::close() {
    // Declared before the lock, so the dropped items are freed after the mutex is released.
    std::deque<Item> dropped;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->closed = true;
    impl_->post = nullptr;
    impl_->items.swap(dropped);
}

bool ApcQueue::queue(Function fn, void* arg) {
    if (fd_ < 0 || !fn) {
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) {
        return false;
    }
    const uint64_t number = ++impl_->lastNumber;
    impl_->items.push_back(Item{fn, arg, number});
    // Announced under the lock, so that unbinding waits for an announcement in progress.
    if (impl_->post) {
        impl_->post(impl_->postContext, number);
    }
    // Raised even when the queue is bound, so that an alertable wait on the owning thread still
    // notices the call.
    SignalFd(fd_);
    return true;
}

void ApcQueue::bind(Post post, void* context) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->post = impl_->closed ? nullptr : post;
    impl_->postContext = context;
    // Announcing the last number covers the whole backlog: with 4, 5 and 6 pending, runUpTo(6)
    // runs the three. `post` is called with the mutex held, so it must not call back into this
    // queue.
    if (impl_->post && !impl_->items.empty()) {
        impl_->post(context, impl_->lastNumber);
    }
}

int ApcQueue::runUpTo(uint64_t number) {
    if (!isOwnerThread()) {
        return 0;
    }
    int ran = 0;
    for (;;) {
        Item item;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            // Numbers rise from front to back, so the front item decides: with 4, 5 and 6 pending,
            // a limit of 5 runs two calls and leaves 6.
            if (impl_->items.empty() || impl_->items.front().number > number) {
                break;
            }
            item = impl_->items.front();
            impl_->items.pop_front();
        }
        // Run with the mutex released, so that the call may itself queue further calls.
        item.fn(item.arg);
        ++ran;
    }
    return ran;
}

bool ApcQueue::isOwnerThread() const {
    return std::this_thread::get_id() == impl_->owner;
}

int ApcQueue::runPending() {
    if (!isOwnerThread() || fd_ < 0) {
        return 0;
    }
    // Reset the counter before taking items: a call queued after this point signals again.
    DrainFd(fd_);
    return runUpTo(UINT64_MAX);
}

int SleepAlertable(int64_t milliseconds) {
    std::shared_ptr<ApcQueue> queue = ApcQueue::current();
    int ran = queue->runPending();
    // Calls that were already pending end the sleep before it starts.
    if (ran > 0 || queue->fd() < 0) {
        return ran;
    }
    const int64_t deadline = milliseconds < 0 ? -1 : RealNow100ns() + milliseconds * 10000;
    for (;;) {
        int64_t left = -1;
        if (deadline >= 0) {
            left = (deadline - RealNow100ns() + 9999) / 10000;
            if (left < 0) {
                left = 0;
            }
        }
        pollfd fd{queue->fd(), POLLIN, 0};
        const bool readable = PollReadable(&fd, 1, left);
        // Also tried after a time-out, to pick up a call that arrived at the last moment.
        ran = queue->runPending();
        if (ran > 0 || !readable) {
            return ran;
        }
        // Woken by a call that an earlier run already took: keep sleeping.
    }
}

// ---- Thread ----

struct Thread::State {
    int doneFd = -1;  // readable once the body has returned
    ~State() {
        if (doneFd >= 0) {
            ::close(doneFd);
        }
    }
};

Thread::~Thread() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Thread::start(std::function<void()> body) {
    // Starting again first waits for the previous body to end; this plain join runs no queued
    // calls.
    if (thread_.joinable()) {
        thread_.join();
    }
    state_ = std::make_shared<State>();
    state_->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The new thread keeps its own reference, so it reaches doneFd without reading the Thread
    // object.
    std::shared_ptr<State> state = state_;
    thread_ = std::thread([state, body = std::move(body)] {
        body();
        if (state->doneFd >= 0) {
            SignalFd(state->doneFd);
        }
    });
}

bool Thread::started() const {
    return thread_.joinable();
}

void Thread::joinAlertable() {
    if (!thread_.joinable()) {
        return;
    }
    std::shared_ptr<ApcQueue> queue = ApcQueue::current();
    queue->runPending();
    // Without both descriptors there is nothing to poll, and the join below waits without running
    // calls.
    if (state_->doneFd >= 0 && queue->fd() >= 0) {
        pollfd fds[2] = {{state_->doneFd, POLLIN, 0}, {queue->fd(), POLLIN, 0}};
        for (;;) {
            pollfd done{state_->doneFd, POLLIN, 0};
            // The end of the body is checked alone first, as the two-descriptor wait does not say
            // which one woke it. doneFd is not drained, so it stays readable once signalled.
            if (PollReadable(&done, 1, 0)) {
                break;
            }
            PollReadable(fds, 2, -1);
            queue->runPending();
        }
    }
    // After the loop the body has returned, so this join is short.
    thread_.join();
    state_.reset();
}

}  // namespace platform
