#include "platform/Platform.h"

#include <cstdint>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace platform {

namespace {

// CLOCK_MONOTONIC in 100-ns units: what the layer's own waits measure, whatever the playback
// clock reads.
int64_t RealNow100ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

// The manual clock, while one exists (there is at most one).
std::atomic<bool> gManualActive{false};
std::atomic<int64_t> gManualNow{0};

// std::chrono::steady_clock is CLOCK_MONOTONIC in libstdc++, so a RealNow100ns value maps onto
// its time points directly.
std::chrono::steady_clock::time_point ToSteady(int64_t t100ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(t100ns * 100)));
}

// Adds one to an eventfd's counter, making it readable.
void SignalFd(int fd) {
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Resets a non-blocking eventfd's counter.
void DrainFd(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Waits until fd is readable or the timeout (ms, negative: none) passes. Returns true when
// readable.
bool PollReadable(const pollfd* fds, nfds_t count, int64_t timeoutMs) {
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
                wait = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
            }
        }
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
        if (wait == 0 || n < 0) {
            return false;
        }
    }
}

}  // namespace

int64_t Now100ns() {
    if (gManualActive.load(std::memory_order_acquire)) {
        return gManualNow.load(std::memory_order_acquire);
    }
    return RealNow100ns();
}

// Every timer of the process, for the manual clock to wake and to look at.
struct TimerRegistry {
    std::mutex mutex;                 // guards timers; taken before any timer's own mutex
    std::condition_variable changed;  // a timer's state changed (signalled with mutex taken)
    std::vector<OneShotTimer*> timers;

    // Never destroyed: a timer may outlive the static objects of its program.
    static TimerRegistry& get() {
        static TimerRegistry* registry = new TimerRegistry;
        return *registry;
    }
    // With mutex held: every timer looks at the clock again.
    void wakeAllLocked() {
        for (OneShotTimer* t : timers) {
            std::lock_guard<std::mutex> g(t->mutex_);
            t->cv_.notify_all();
        }
    }
    // With mutex held: Settled and NextExpiry.
    bool settledLocked(int64_t* earliest) {
        const int64_t now = gManualNow.load();
        bool any = false;
        for (OneShotTimer* t : timers) {
            std::lock_guard<std::mutex> g(t->mutex_);
            if (t->busyLocked(now)) {
                return false;
            }
            if (t->armed_ && (!any || t->due_ < *earliest)) {
                *earliest = t->due_;
                any = true;
            }
        }
        if (!any) {
            *earliest = INT64_MAX;
        }
        return true;
    }
    // Waits, with mutex taken by `lock`, until pred() holds or the real time runs out.
    template <class Pred>
    bool waitFor(std::unique_lock<std::mutex>& lock, Pred pred, int64_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (changed.wait_until(lock, end) == std::cv_status::timeout) {
                return pred();
            }
        }
        return true;
    }
};

void OneShotTimer::stateChanged() {
    if (!gManualActive.load()) {
        return;
    }
    TimerRegistry& r = TimerRegistry::get();
    // Taken and released so that a waiter between its look and its wait cannot miss this.
    { std::lock_guard<std::mutex> g(r.mutex); }
    r.changed.notify_all();
}

// ---- ManualClock ----

ManualClock::ManualClock(int64_t start) {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    if (gManualActive.load()) {
        std::fprintf(stderr, "platform::ManualClock: one exists already\n");
        std::abort();
    }
    gManualNow.store(start);
    gManualActive.store(true, std::memory_order_release);
    r.wakeAllLocked();
}

ManualClock::~ManualClock() {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    gManualActive.store(false, std::memory_order_release);
    r.wakeAllLocked();
    r.changed.notify_all();
}

int64_t ManualClock::Now() const {
    return gManualNow.load();
}

void ManualClock::AdvanceTo(int64_t time) {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    if (time > gManualNow.load()) {
        gManualNow.store(time, std::memory_order_release);
        r.wakeAllLocked();
        r.changed.notify_all();
    }
}

bool ManualClock::Settled() const {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    int64_t earliest = INT64_MAX;
    return r.settledLocked(&earliest);
}

bool ManualClock::NextExpiry(int64_t* due) const {
    TimerRegistry& r = TimerRegistry::get();
    std::lock_guard<std::mutex> g(r.mutex);
    int64_t earliest = INT64_MAX;
    if (!r.settledLocked(&earliest) || earliest == INT64_MAX) {
        return false;
    }
    *due = earliest;
    return true;
}

bool ManualClock::WaitForExpiry(int64_t* due, int64_t timeoutMs) {
    TimerRegistry& r = TimerRegistry::get();
    std::unique_lock<std::mutex> lock(r.mutex);
    int64_t earliest = INT64_MAX;
    const bool ok = r.waitFor(
        lock, [&] { return r.settledLocked(&earliest) && earliest != INT64_MAX; }, timeoutMs);
    if (ok) {
        *due = earliest;
    }
    return ok;
}

bool ManualClock::WaitUntilSettled(int64_t timeoutMs) {
    TimerRegistry& r = TimerRegistry::get();
    std::unique_lock<std::mutex> lock(r.mutex);
    int64_t earliest = INT64_MAX;
    return r.waitFor(
        lock, [&] { return r.settledLocked(&earliest); }, timeoutMs);
}

bool ManualClock::Crank(int64_t timeoutMs) {
    int64_t due = 0;
    if (!WaitForExpiry(&due, timeoutMs)) {
        return false;
    }
    AdvanceTo(due);
    return WaitUntilSettled(timeoutMs);
}

// ---- Event ----

void Event::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
    cv_.notify_one();
}

void Event::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
    signalled_ = false;
}

bool Event::waitFor(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (milliseconds < 0) {
        cv_.wait(lock, [this] { return signalled_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [this] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

// ---- OneShotTimer ----

OneShotTimer::OneShotTimer(std::function<void()> callback) : callback_(std::move(callback)) {
    {
        TimerRegistry& r = TimerRegistry::get();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.push_back(this);
    }
    thread_ = std::thread([this] { run(); });
}

OneShotTimer::~OneShotTimer() {
    {
        TimerRegistry& r = TimerRegistry::get();
        std::lock_guard<std::mutex> g(r.mutex);
        r.timers.erase(std::find(r.timers.begin(), r.timers.end(), this));
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        armed_ = false;
        cv_.notify_all();
    }
    thread_.join();
    stateChanged();
}

void OneShotTimer::arm(int64_t due) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        due_ = due;
        cv_.notify_all();
    }
    stateChanged();
}

bool OneShotTimer::isSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return armed_;
}

void OneShotTimer::cancelAndWait() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        armed_ = false;
        if (std::this_thread::get_id() != thread_.get_id()) {
            // (Inside the callback it only cancels: waiting for itself would never end.)
            ++cancelWaiters_;
            idleCv_.wait(lock, [this] { return !running_; });
            --cancelWaiters_;
            // Whatever the finished callback armed is cancelled as well.
            armed_ = false;
        }
    }
    stateChanged();
}

void OneShotTimer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        if (!armed_) {
            cv_.wait(lock);
            continue;
        }
        const int64_t due = due_;
        const int64_t now = Now100ns();
        if (now < due) {
            if (gManualActive.load()) {
                cv_.wait(lock);  // the manual clock wakes its timers when it moves
            } else {
                // Far expiries are waited for in steps of at most an hour.
                const int64_t hour = int64_t(3600) * 10000000;
                cv_.wait_until(lock, ToSteady(due - now > hour ? now + hour : due));
            }
            continue;  // re-check: re-armed, cancelled, or not yet due
        }
        armed_ = false;
        running_ = true;
        lock.unlock();
        callback_();
        lock.lock();
        running_ = false;
        // A canceller is waiting for this callback: the expiry it armed must not fire before
        // the canceller gets the lock back.
        if (cancelWaiters_ > 0) {
            armed_ = false;
        }
        idleCv_.notify_all();
        lock.unlock();
        stateChanged();
        lock.lock();
    }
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
    SignalFd(fd_);
    return true;
}

void ApcQueue::bind(Post post, void* context) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->post = impl_->closed ? nullptr : post;
    impl_->postContext = context;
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
            if (impl_->items.empty() || impl_->items.front().number > number) {
                break;
            }
            item = impl_->items.front();
            impl_->items.pop_front();
        }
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
    if (thread_.joinable()) {
        thread_.join();
    }
    state_ = std::make_shared<State>();
    state_->doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
    if (state_->doneFd >= 0 && queue->fd() >= 0) {
        pollfd fds[2] = {{state_->doneFd, POLLIN, 0}, {queue->fd(), POLLIN, 0}};
        for (;;) {
            pollfd done{state_->doneFd, POLLIN, 0};
            if (PollReadable(&done, 1, 0)) {
                break;
            }
            PollReadable(fds, 2, -1);
            queue->runPending();
        }
    }
    thread_.join();
    state_.reset();
}

}  // namespace platform
