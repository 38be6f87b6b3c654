#include "TransportRunner.hpp"

#include "BenchChild.hpp"
#include "Completion.hpp"
#include "Measure.hpp"

#include <orutransport/LoopbackTransport.hpp>
#include <orutransport/SocketTransport.hpp>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <functional>

namespace orubench {

using orutransport::LoopbackTransport;
using orutransport::MessageBuffer;
using orutransport::Session;
using orutransport::SocketTransport;
using orutransport::TransportError;
using orutransport::TransportError_Success;
using orutransport::TransportErrorName;

namespace {

const char* const kHost = "127.0.0.1";

MessageBuffer MakeMessage(uint64_t size) { return boost::make_shared<std::vector<unsigned char>>(MakePayload(size)); }

// The receiving end of a one-way run. Its message listener runs on the callback executor and
// one at a time for the one session (the transporter holds the session's handler lock around
// every listener call), so its counters need no lock of their own; the completion publishes
// them to the waiting thread.
struct ThroughputSink {
    ThroughputSink(uint64_t s, uint64_t c) : size(s), count(c) {}

    TransportError OnMessage(const MessageBuffer& message) {
        if (!message || message->size() != size) {
            done.Fail("a message of " + std::to_string(message ? message->size() : 0) + " bytes arrived");
            return TransportError_Success;
        }
        // Only the first and the last arrivals read the clock, to keep it off the path measured.
        if (received == 0) first = BenchClock::now();
        if (++received == count) {
            last = BenchClock::now();
            done.Succeed();
        }
        return TransportError_Success;
    }

    const uint64_t size;
    const uint64_t count;
    uint64_t received = 0;
    BenchClock::time_point first;
    BenchClock::time_point last;
    Completion done;
};

// The sending end of a ping-pong run: one message in flight; the listener that receives an
// echo records the round trip and sends the next message, so no other thread sits between an
// echo and the next send. Serialized like ThroughputSink.
struct PingPong {
    PingPong(uint64_t s, uint64_t c) : size(s), count(c), payload(MakeMessage(s)) { rttUs.reserve(c); }

    // Sends the first message: on the thread that opened the session or from its open listener.
    void Start(const boost::shared_ptr<Session>& session) {
        sent = BenchClock::now();
        Send(session);
    }

    TransportError OnMessage(const boost::shared_ptr<Session>& session, const MessageBuffer& message) {
        const BenchClock::time_point back = BenchClock::now();
        if (!message || message->size() != size) {
            done.Fail("an echo of " + std::to_string(message ? message->size() : 0) + " bytes arrived");
            return TransportError_Success;
        }
        rttUs.push_back(MicrosecondsBetween(sent, back));
        if (rttUs.size() == count) {
            done.Succeed();
            return TransportError_Success;
        }
        sent = BenchClock::now();
        Send(session);
        return TransportError_Success;
    }

    void Send(const boost::shared_ptr<Session>& session) {
        const TransportError err = session->SendMessage(payload);
        if (err != TransportError_Success) done.Fail(std::string("a send failed with ") + TransportErrorName(err));
    }

    const uint64_t size;
    const uint64_t count;
    const MessageBuffer payload;
    BenchClock::time_point sent;
    std::vector<double> rttUs;
    Completion done;
};

// The parent of a socket run: a server on 127.0.0.1 whose listeners attach adds, then the
// child, then the wait for done. The child's exit before done fails the run; on any failure the
// child is killed, as it may be the one that is stuck. rssKb is taken once done has succeeded,
// before anything is torn down.
bool RunSocketParent(const BenchOptions& options, Completion& done,
                     const std::function<void(SocketTransport::Server&)>& attach, int64_t& rssKb, std::string& why) {
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(options.threads);
    boost::shared_ptr<SocketTransport::Server> server = transport ? transport->ServerStart(0, true) : nullptr;
    if (!server) {
        why = "could not start a socket server on 127.0.0.1";
        return false;
    }
    attach(*server);
    BenchChild child;
    // done outlives child: the caller owns it, and child joins its reaper before it goes.
    if (!child.Start({options.mode, "--transport", "socket", "--port", std::to_string(server->GetPort()), "--size",
                      std::to_string(options.size), "--count", std::to_string(options.count), "--threads",
                      std::to_string(options.threads)},
                     [&done] { done.Fail("the child process ended before the run completed"); })) {
        why = "could not start the child process";
        return false;
    }
    bool ok = done.Wait(kRunDeadline, why);
    if (ok) {
        rssKb = PeakRssKb();
        ok = child.Finish(why);
    } else {
        child.Kill();
    }
    server->Close();
    return ok;
}

bool SocketThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    auto sink = boost::make_shared<ThroughputSink>(options.size, options.count);
    const auto attach = [sink](SocketTransport::Server& server) {
        server.AddListenerMessage([sink](boost::shared_ptr<Session>, MessageBuffer m) { return sink->OnMessage(m); });
        server.AddListenerClose([sink](boost::shared_ptr<Session>) {
            sink->done.Fail("the session closed before every message arrived");
            return TransportError_Success;
        });
    };
    if (!RunSocketParent(options, sink->done, attach, result.rssKb, why)) return false;
    result.seconds = SecondsBetween(sink->first, sink->last);
    return true;
}

bool SocketLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    auto pingPong = boost::make_shared<PingPong>(options.size, options.count);
    const auto attach = [pingPong](SocketTransport::Server& server) {
        server.AddListenerOpen([pingPong](boost::shared_ptr<Session> s) {
            pingPong->Start(s);
            return TransportError_Success;
        });
        server.AddListenerMessage(
            [pingPong](boost::shared_ptr<Session> s, MessageBuffer m) { return pingPong->OnMessage(s, m); });
        server.AddListenerClose([pingPong](boost::shared_ptr<Session>) {
            pingPong->done.Fail("the session closed before every echo arrived");
            return TransportError_Success;
        });
    };
    if (!RunSocketParent(options, pingPong->done, attach, result.rssKb, why)) return false;
    result.rttUs = pingPong->rttUs;
    return true;
}

bool LoopbackThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(options.threads);
    boost::shared_ptr<Session> session = transport ? transport->ClientStart() : nullptr;
    if (!session) {
        why = "could not open a loopback session";
        return false;
    }
    auto sink = boost::make_shared<ThroughputSink>(options.size, options.count);
    session->AddListenerMessage([sink](boost::shared_ptr<Session>, MessageBuffer m) { return sink->OnMessage(m); });
    const MessageBuffer payload = MakeMessage(options.size);
    for (uint64_t n = 0; n < options.count; ++n) {
        const TransportError err = session->SendMessage(payload);
        if (err != TransportError_Success) {
            why = std::string("a send failed with ") + TransportErrorName(err);
            return false;
        }
    }
    if (!sink->done.Wait(kRunDeadline, why)) return false;
    result.seconds = SecondsBetween(sink->first, sink->last);
    result.rssKb = PeakRssKb();
    session->Close();
    return true;
}

bool LoopbackLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    boost::shared_ptr<LoopbackTransport> transport = LoopbackTransport::Create(options.threads);
    boost::shared_ptr<Session> session = transport ? transport->ClientStart() : nullptr;
    if (!session) {
        why = "could not open a loopback session";
        return false;
    }
    auto pingPong = boost::make_shared<PingPong>(options.size, options.count);
    session->AddListenerMessage(
        [pingPong](boost::shared_ptr<Session> s, MessageBuffer m) { return pingPong->OnMessage(s, m); });
    pingPong->Start(session);
    if (!pingPong->done.Wait(kRunDeadline, why)) return false;
    result.rttUs = pingPong->rttUs;
    result.rssKb = PeakRssKb();
    session->Close();
    return true;
}

}  // namespace

bool RunTransportThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    return options.transport == "loopback" ? LoopbackThroughput(options, result, why)
                                           : SocketThroughput(options, result, why);
}

bool RunTransportLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    return options.transport == "loopback" ? LoopbackLatency(options, result, why)
                                           : SocketLatency(options, result, why);
}

int RunSocketChild(const BenchOptions& options) {
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(options.threads);
    if (!transport) {
        std::fprintf(stderr, "orutransport-bench child: could not start the socket transport\n");
        return 1;
    }
    // On the transporter, before the session exists: the first message may arrive as soon as
    // the connection is up, and a session listener added afterwards could miss it.
    if (options.mode == "lat") {
        transport->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
    }
    boost::shared_ptr<Session> session = transport->ClientStart(kHost, options.port);
    if (!session) {
        std::fprintf(stderr, "orutransport-bench child: could not start a session to %s:%u\n", kHost,
                     (unsigned)options.port);
        return 1;
    }
    if (options.mode == "thr") {
        const MessageBuffer payload = MakeMessage(options.size);
        for (uint64_t n = 0; n < options.count; ++n) {
            const TransportError err = session->SendMessage(payload);
            if (err != TransportError_Success) {
                std::fprintf(stderr, "orutransport-bench child: send %llu failed with %s\n", (unsigned long long)n,
                             TransportErrorName(err));
                return 1;
            }
        }
    }
    // Everything sent stays queued until it is written: tear down only once the parent says
    // that it has all it waited for.
    const bool released = BenchChild::WaitForRelease(kChildDeadline);
    session->Close();
    return released ? 0 : 1;
}

}  // namespace orubench
