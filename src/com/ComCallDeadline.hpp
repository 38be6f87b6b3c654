#pragma once

#include <orucom/Interfaces.hpp>

#include <chrono>
#include <memory>

namespace orutransport {

// How long a closing session waits for its server to answer the unadvise.
constexpr std::chrono::seconds kUnadviseWait{2};

// A call on a proxy that must not wait for a peer that is stopped or hung: if it has not
// returned by the deadline, its connection ends as the peer's death would end it, and the call
// returns with RPC_E_DISCONNECTED. A peer that answers in time sees the call as ever: once the
// deadline has ended, nothing more happens to the connection. One thread for the process
// watches the deadlines, started on first use and never destroyed.
class ComCallDeadline {
public:
    // Before the call; the proxy is kept until the deadline ends.
    ComCallDeadline(orucom::IUnknown* proxy, std::chrono::milliseconds wait);
    // After the call: the deadline ends, passed or not; if it is passing at that moment, once
    // the connection has been ended.
    ~ComCallDeadline();
    ComCallDeadline(const ComCallDeadline&) = delete;
    ComCallDeadline& operator=(const ComCallDeadline&) = delete;

    // After the call: ends the deadline as the destructor does, and tells whether it passed,
    // and with it the call's connection ended (a call on an object of this process crosses
    // none).
    bool Passed();

    // While one lives on this thread, every deadline begun on it ends by the budget's end at the
    // latest: a close of many sessions whose servers are stopped waits that long in all, not
    // that long for each.
    class Budget {
    public:
        explicit Budget(std::chrono::milliseconds wait);
        ~Budget();
        Budget(const Budget&) = delete;
        Budget& operator=(const Budget&) = delete;

    private:
        bool outer;  // the first on this thread
    };

    struct Watch;

private:
    void End();
    std::shared_ptr<Watch> watch;
    bool ended = false;
};

}  // namespace orutransport
