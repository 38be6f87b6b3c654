#include "ComCallDeadline.hpp"

#include <orucom/Runtime.hpp>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace orutransport {

struct ComCallDeadline::Watch {
    orucom::IUnknown* proxy;
    std::atomic<bool> passed{false};
};

namespace {

using Clock = std::chrono::steady_clock;

// The end of the budget that lives on this thread, if one does.
thread_local bool t_budgeted = false;
thread_local Clock::time_point t_budgetEnd;

// The deadlines of calls under way, the earliest first.
class Deadlines {
public:
    static Deadlines& Instance() {
        static Deadlines* deadlines = new Deadlines;  // its thread may still wait while the process exits
        return *deadlines;
    }

    void Add(const std::shared_ptr<ComCallDeadline::Watch>& watch, Clock::time_point when) {
        std::lock_guard<std::mutex> hold(lock);
        if (!started) {
            try {
                std::thread([this] { Run(); }).detach();
                started = true;
            } catch (const std::system_error&) {
                // No thread to be had: the call waits for its peer, as without a deadline, and
                // the next deadline tries again.
            }
        }
        const bool first = pending.empty() || when < pending.begin()->first;
        pending.emplace(when, watch);
        if (first) changed.notify_one();
    }

    // False when the deadline has been taken to run already; then returns once it has run.
    bool Remove(const std::shared_ptr<ComCallDeadline::Watch>& watch) {
        std::unique_lock<std::mutex> hold(lock);
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->second != watch) continue;
            pending.erase(it);
            return true;
        }
        // Its connection is being ended: the call it watched may have returned in time, but not
        // before the deadline passed.
        while (firing == watch.get()) fired.wait(hold);
        return false;
    }

private:
    void Run() {
        orucom::CoInitializeEx(nullptr, orucom::COINIT_MULTITHREADED);
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            if (pending.empty()) {
                changed.wait(hold);
                continue;
            }
            const auto next = pending.begin();
            // A copy: the entry may go while this waits.
            const Clock::time_point when = next->first;
            if (Clock::now() < when) {
                changed.wait_until(hold, when);
                continue;
            }
            const std::shared_ptr<ComCallDeadline::Watch> watch = next->second;
            pending.erase(next);
            watch->passed = true;
            firing = watch.get();
            hold.unlock();
            // Never waits for the peer; the call returns on its own thread.
            orucom::CoDisconnectProxy(watch->proxy);
            watch->proxy->Release();
            hold.lock();
            firing = nullptr;
            fired.notify_all();
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    const ComCallDeadline::Watch* firing = nullptr;  // its connection is being ended now
    std::condition_variable fired;                   // and no longer
    std::multimap<Clock::time_point, std::shared_ptr<ComCallDeadline::Watch>> pending;
    bool started = false;
};

}  // namespace

ComCallDeadline::ComCallDeadline(orucom::IUnknown* proxy, std::chrono::milliseconds wait)
    : watch(std::make_shared<Watch>()) {
    proxy->AddRef();
    watch->proxy = proxy;
    Clock::time_point when = Clock::now() + wait;
    if (t_budgeted && t_budgetEnd < when) when = t_budgetEnd;
    Deadlines::Instance().Add(watch, when);
}

ComCallDeadline::~ComCallDeadline() { End(); }

void ComCallDeadline::End() {
    if (ended) return;
    ended = true;
    if (Deadlines::Instance().Remove(watch)) watch->proxy->Release();
}

bool ComCallDeadline::Passed() {
    End();
    return watch->passed;
}

ComCallDeadline::Budget::Budget(std::chrono::milliseconds wait) : outer(!t_budgeted) {
    if (!outer) return;  // an inner one never extends the outer's end
    t_budgeted = true;
    t_budgetEnd = Clock::now() + wait;
}

ComCallDeadline::Budget::~Budget() {
    if (outer) t_budgeted = false;
}

}  // namespace orutransport
