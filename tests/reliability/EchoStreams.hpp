#pragma once

#include <orutransport/SocketTransport.hpp>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WaitFor.hpp"

#include <gtest/gtest.h>

namespace reltest {

// Client sessions of one socket transporter, each sending a run of patterned messages of
// varied sizes (1 B to 256 KiB) to an echo server and checking every echo byte for byte and
// in order, with at most `window` messages outstanding. Each echo that comes back sends the
// next message, from the session's listener. Not copyable; any thread may read the totals.
class EchoStreams {
public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 0;
        int sessions = 1;
        int messages = 64;
        int window = 4;
        uint64_t seed = 1;  // distinct per process, so that no two streams share contents
        int threads = 2;
    };
    struct Totals {
        uint64_t sessions = 0;      // sessions started
        uint64_t sent = 0;
        uint64_t verified = 0;      // echoes that matched, in order
        uint64_t bytesSent = 0;
        uint64_t bytesVerified = 0;
        uint64_t sessionsLost = 0;  // closed, or faulty, before every echo came back
        std::string fault;          // the first fault seen, empty when none
    };

    explicit EchoStreams(const Options& options);
    ~EchoStreams();
    EchoStreams(const EchoStreams&) = delete;
    EchoStreams& operator=(const EchoStreams&) = delete;

    // Starts every session and sends its first window; false (with the fault in the totals)
    // when a session could not be started.
    bool Start();
    // Waits until every stream has all its echoes or has closed.
    bool WaitSettled(std::chrono::milliseconds deadline);
    Totals Result();
    // Sessions that have closed.
    uint64_t Closed();
    // The fewest echoes any one stream has verified so far.
    int MinVerified();
    // The client handles, in start order.
    const std::vector<boost::shared_ptr<orutransport::Session>>& Sessions() const { return sessions_; }
    // Closes every session and releases the transporter. Idempotent.
    void Close();

private:
    struct Stream;
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int settled = 0;
    };

    static void SendNextLocked(Stream& stream, orutransport::Session& session);
    static void Settle(Stream& stream, Shared& shared);

    Options options_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<Stream>> streams_;
    std::vector<boost::shared_ptr<orutransport::Session>> sessions_;
    boost::shared_ptr<orutransport::SocketTransport> transport_;
    std::string startFault_;
};

// A well-behaved client: one session of `messages` echoes against port, run to its end.
EchoStreams::Totals RunWellBehavedClient(uint16_t port, int messages = 64);
// The same as an assertion whose message names the first fault.
::testing::AssertionResult ClientIsServed(uint16_t port, int messages = 64);
::testing::AssertionResult AllEchoed(const EchoStreams::Totals& totals, uint64_t messages);

}  // namespace reltest
