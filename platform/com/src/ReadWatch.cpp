/*
 * Runs one epoll thread that tells connections when their sockets have something to read. Add
 * files a connection under a new key, Arm asks for one report, and Run looks the key up and calls
 * Readable. Events carry keys rather than pointers and the table holds weak references, so a late
 * event for a vanished connection finds nothing and is dropped.
 */
#include "ReadWatch.hpp"

#include "Connection.hpp"
#include "Log.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sys/epoll.h>

namespace orucom {
namespace detail {

struct ReadWatch::State {
    int epoll = -1;
    std::mutex mutex;
    std::unordered_map<uint64_t, std::weak_ptr<Connection>> watched;
    uint64_t nextKey = 1;
};

ReadWatch& ReadWatch::Instance() {
    static ReadWatch* watch = new ReadWatch;
    return *watch;
}

ReadWatch::ReadWatch() : state_(new State) {
    state_->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (state_->epoll < 0) Log("orucom: epoll_create1 failed (%s)", std::strerror(errno));
    std::thread([this] { Run(); }).detach();
}

uint64_t ReadWatch::Add(const std::shared_ptr<Connection>& connection, int fd) {
    uint64_t key;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Keys count upwards and are not handed out again, so an event still in flight for a
        // removed socket cannot reach a newer connection that got the same descriptor number.
        key = state_->nextKey++;
        state_->watched.emplace(key, connection);
    }
    // One-shot even when not armed: a hung-up socket is reported once, not over and over.
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = key;
    epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event);
    return key;
}

void ReadWatch::Arm(int fd, uint64_t key) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = key;
    epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &event);
}

// Run may already have fetched an event, so Readable can still be called after this returns.
void ReadWatch::Disarm(int fd, uint64_t key) {
    epoll_event event{};
    event.events = EPOLLONESHOT;
    event.data.u64 = key;
    epoll_ctl(state_->epoll, EPOLL_CTL_MOD, fd, &event);
}

void ReadWatch::Remove(int fd, uint64_t key) {
    epoll_ctl(state_->epoll, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->watched.erase(key);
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
            // Declared outside the lock's block, so that Readable, and the destructor if this is
            // the last reference, run with the mutex free; Remove takes that mutex.
            std::shared_ptr<Connection> connection;
            {
                std::lock_guard<std::mutex> lock(state_->mutex);
                const auto found = state_->watched.find(events[i].data.u64);
                if (found != state_->watched.end()) connection = found->second.lock();
            }
            if (connection) connection->Readable();
        }
    }
}

}  // namespace detail
}  // namespace orucom
