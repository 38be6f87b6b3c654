#include "ReadWatch.hpp"

#include "Connection.hpp"
#include "Log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace orucom {
namespace detail {

// A watched socket. Its interests and its registration change together, under its own mutex:
// the state's mutex guards only the table, so that the system calls of one connection never
// wait for another's.
struct ReadWatch::Entry {
    std::mutex mutex;
    std::weak_ptr<Connection> connection;
    int fd = -1;
    bool read = false;
    bool write = false;
    bool removed = false;  // the socket left the watch and may close: no call names it any more
};

struct ReadWatch::State {
    int epoll = -1;
    std::mutex mutex;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> watched;
    uint64_t nextKey = 1;  // 0 is the timer's
    bool running = false;  // its thread has started
    // The timed call: a timer in the epoll set, and what runs when it fires.
    int timer = -1;
    std::mutex timerMutex;
    void (*due)() = nullptr;
    std::chrono::steady_clock::time_point dueAt{};

    std::shared_ptr<Entry> Find(uint64_t key) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = watched.find(key);
        return found == watched.end() ? nullptr : found->second;
    }
};

namespace {

constexpr uint64_t kTimerKey = 0;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

}  // namespace

ReadWatch& ReadWatch::Instance() {
    static ReadWatch* watch = new ReadWatch;
    return *watch;
}

ReadWatch::ReadWatch() : state_(new State) {
    state_->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll < 0) Log("orucom: epoll_create1 failed (%s)", std::strerror(errno));
    state_->timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kTimerKey;
    if (state_->timer < 0 || epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->timer, &event) != 0) {
        // Without it, timed calls are refused and their callers fall back.
        Log("orucom: the watch has no timer (%s)", std::strerror(errno));
        if (state_->timer >= 0) close(state_->timer);
        state_->timer = -1;
    }
}

bool ReadWatch::CallAfter(std::chrono::milliseconds delay, void (*due)()) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->running || state_->timer < 0) return false;
    }
    std::lock_guard<std::mutex> lock(state_->timerMutex);
    const auto when = std::chrono::steady_clock::now() + delay;
    if (state_->due && state_->dueAt <= when) return true;
    state_->due = due;
    state_->dueAt = when;
    const long long ns = std::max<long long>(1, std::chrono::nanoseconds(delay).count());
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (timerfd_settime(state_->timer, 0, &spec, nullptr) == 0) return true;
    state_->due = nullptr;
    return false;
}

void ReadWatch::TimerFired() {
    uint64_t expirations = 0;
    if (read(state_->timer, &expirations, sizeof expirations) < 0 && errno == EAGAIN) return;
    void (*due)() = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->timerMutex);
        std::swap(due, state_->due);
    }
    if (due) due();
}

uint64_t ReadWatch::Add(const std::shared_ptr<Connection>& connection, int fd) {
    auto entry = std::make_shared<Entry>();
    entry->connection = connection;
    entry->fd = fd;
    uint64_t key;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->running) {
            // Started with the first socket; a process that has no thread left to give gets
            // no watch, and the connection is refused.
            try {
                std::thread([this] { Run(); }).detach();
                state_->running = true;
            } catch (const std::system_error&) {
                Log("orucom: could not start the watch thread; the connection is refused");
                return 0;
            }
        }
        key = state_->nextKey++;
        state_->watched.emplace(key, entry);
    }
    // One-shot even when watched for nothing: a hung-up socket is reported once, not over and over.
    std::lock_guard<std::mutex> lock(entry->mutex);
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = key;
    epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event);
    return key;
}

void ReadWatch::Update_Locked(uint64_t key, const Entry& entry) {
    epoll_event event{};
    event.events = EPOLLONESHOT | (entry.read ? EPOLLIN | EPOLLRDHUP : 0u) | (entry.write ? EPOLLOUT : 0u);
    event.data.u64 = key;
    epoll_ctl(state_->epoll, EPOLL_CTL_MOD, entry.fd, &event);
}

void ReadWatch::Want(uint64_t key, bool Entry::*interest, bool wanted) {
    const std::shared_ptr<Entry> entry = state_->Find(key);
    if (!entry) return;
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (entry->removed || (*entry).*interest == wanted) return;
    (*entry).*interest = wanted;
    Update_Locked(key, *entry);
}

void ReadWatch::Arm(uint64_t key) { Want(key, &Entry::read, true); }

void ReadWatch::Disarm(uint64_t key) { Want(key, &Entry::read, false); }

void ReadWatch::ArmWritable(uint64_t key) { Want(key, &Entry::write, true); }

void ReadWatch::Remove(int fd, uint64_t key) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        const auto found = state_->watched.find(key);
        if (found == state_->watched.end()) return;
        entry = std::move(found->second);
        state_->watched.erase(found);
    }
    // A call that found the entry before it left the table sees it removed, or ends first.
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->removed = true;
    epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void ReadWatch::Run() {
    epoll_event events[64];
    for (;;) {
        const int n = epoll_wait(state_->epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Log("orucom: epoll_wait failed (%s)", std::strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == kTimerKey) {
                TimerFired();
                continue;
            }
            const std::shared_ptr<Entry> entry = state_->Find(key);
            if (!entry) continue;
            std::shared_ptr<Connection> connection;
            bool readable = false;
            bool writable = false;
            {
                std::lock_guard<std::mutex> lock(entry->mutex);
                if (entry->removed) continue;
                readable = entry->read && (events[i].events & kReadEvents) != 0;
                writable = entry->write && (events[i].events & kWriteEvents) != 0;
                entry->read = entry->read && !readable;
                entry->write = entry->write && !writable;
                // The event disarmed the socket: what it did not report stays watched.
                if (entry->read || entry->write) Update_Locked(key, *entry);
                if (readable || writable) connection = entry->connection.lock();
            }
            if (!connection) continue;
            if (readable) connection->Readable();
            if (writable) connection->Writable();
        }
    }
}

}  // namespace detail
}  // namespace orucom
