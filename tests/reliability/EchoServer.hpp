#pragma once

#include <orutransport/SocketTransport.hpp>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "WaitFor.hpp"

namespace reltest {

// A socket server on 127.0.0.1 that sends every message back on its session, and counts what
// its listeners heard. Listeners run on the transporter's callback threads; the counters may
// be read from any thread.
class EchoServer {
public:
    struct Counters {
        std::atomic<uint64_t> opened{0};
        std::atomic<uint64_t> closed{0};
        std::atomic<uint64_t> messages{0};
        std::atomic<uint64_t> bytes{0};
        std::atomic<uint64_t> echoFailures{0};  // sends refused (the session had closed)
        bool keep = false;                      // keep every message received, in order
        std::mutex mutex;
        std::vector<orutransport::MessageBuffer> kept;
    };

    // port 0: the system's choice. keepMessages: keep every message for Kept().
    explicit EchoServer(uint16_t port = 0, bool keepMessages = false, int threads = 4);
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    // False when the transporter or the server could not be had.
    bool Ok() const { return server_ != nullptr; }
    uint16_t Port() const { return port_; }
    uint64_t Sessions();
    Counters& Count() { return *counters_; }
    std::vector<orutransport::MessageBuffer> Kept();
    orutransport::SocketTransport& Transport() { return *transport_; }

    // Waits until the server holds no session and every session it opened has closed.
    bool WaitNoSessions(std::chrono::milliseconds deadline = testsupport::kDefaultDeadline);
    // Closes the server and releases the transporter; idempotent.
    void Stop();

private:
    std::shared_ptr<Counters> counters_;
    boost::shared_ptr<orutransport::SocketTransport> transport_;
    boost::shared_ptr<orutransport::SocketTransport::Server> server_;
    uint16_t port_ = 0;
};

}  // namespace reltest
