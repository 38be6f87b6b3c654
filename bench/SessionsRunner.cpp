/*
 * Finds what open sessions cost in memory by comparing the parent's peak resident set before and
 * after a child process opens them. The parent registers its listeners before it starts the child,
 * then blocks on a completion that the last open listener fulfils. A session that closes early or
 * a child that exits early fails that completion instead. The child holds its sessions in a vector
 * until the parent releases it, so they are all still open when the second peak is read.
 */
#include "SessionsRunner.hpp"

#include "BenchChild.hpp"
#include "Completion.hpp"
#include "Measure.hpp"

#include <orutransport/SocketTransport.hpp>

#include <boost/make_shared.hpp>

#include <atomic>
#include <cstdio>
#include <vector>

namespace orubench {

using orutransport::Session;
using orutransport::SocketTransport;
using orutransport::TransportError_Success;

namespace {

// Open listeners of different sessions may run on different callback threads at once.
struct SessionCounter {
    explicit SessionCounter(uint64_t c) : count(c) {}
    const uint64_t count;
    std::atomic<uint64_t> opened{0};
    Completion done;
};

}  // namespace

bool RunSessions(const BenchOptions& options, SessionsResult& result, std::string& why) {
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(options.threads);
    if (!transport) {
        why = "could not start the socket transport";
        return false;
    }
    // A peak never falls again, so the baseline has to be read before the first session exists.
    result.baselineKb = PeakRssKb();
    boost::shared_ptr<SocketTransport::Server> server = transport->ServerStart(0, true);
    if (!server) {
        why = "could not start a socket server on 127.0.0.1";
        return false;
    }
    // Shared with the listeners and the child's exit callback, whose copies keep it alive for as
    // long as they are.
    auto counter = boost::make_shared<SessionCounter>(options.count);
    server->AddListenerOpen([counter](boost::shared_ptr<Session>) {
        // fetch_add answers the old value, so exactly one listener sees the total: with a count of
        // 3 the calls yield 1, 2 and 3, and only the third succeeds.
        if (counter->opened.fetch_add(1) + 1 == counter->count) counter->done.Succeed();
        return TransportError_Success;
    });
    server->AddListenerClose([counter](boost::shared_ptr<Session>) {
        counter->done.Fail("a session closed before every session was open");
        return TransportError_Success;
    });
    BenchChild child;
    if (!child.Start({"sessions", "--port", std::to_string(server->GetPort()), "--count", std::to_string(options.count),
                      "--threads", std::to_string(options.threads)},
                     [counter] { counter->done.Fail("the child process ended before every session was open"); })) {
        why = "could not start the child process";
        return false;
    }
    bool ok = counter->done.Wait(kRunDeadline, why);
    if (ok) {
        // Read before Finish, while the child still holds every session open.
        result.peakKb = PeakRssKb();
        ok = child.Finish(why);
    } else {
        why += " (" + std::to_string(counter->opened.load()) + " of " + std::to_string(options.count) + " open)";
        child.Kill();
    }
    server->Close();
    return ok;
}

int RunSessionsChild(const BenchOptions& options) {
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(options.threads);
    if (!transport) {
        std::fprintf(stderr, "orutransport-bench child: could not start the socket transport\n");
        return 1;
    }
    std::vector<boost::shared_ptr<Session>> sessions;
    sessions.reserve(options.count);
    for (uint64_t n = 0; n < options.count; ++n) {
        boost::shared_ptr<Session> session = transport->ClientStart("127.0.0.1", options.port);
        if (!session) {
            std::fprintf(stderr, "orutransport-bench child: session %llu could not start\n", (unsigned long long)n);
            return 1;
        }
        sessions.push_back(session);
    }
    const bool released = BenchChild::WaitForRelease(kChildDeadline);
    // Runs on a failed release too, which then shows only in the exit code.
    for (const boost::shared_ptr<Session>& session : sessions) session->Close();
    return released ? 0 : 1;
}

}  // namespace orubench
