#include "TransportRunner.hpp"

#include "BenchChild.hpp"
#include "Completion.hpp"
#include "Measure.hpp"

#include <orutransport/ComTransport.hpp>
#include <orutransport/LoopbackTransport.hpp>
#include <orutransport/SocketTransport.hpp>

#include <boost/make_shared.hpp>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orubench {

using orutransport::ComTransport;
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

// The server side of a two-process run: a socket server on 127.0.0.1 or a COM server on a
// fresh service GUID, with the arguments that lead the child's session to it.
struct ParentServer {
    boost::shared_ptr<orutransport::Transporter> transport;
    boost::shared_ptr<orutransport::Server> server;
    std::vector<std::string> childTarget;
};

bool StartParentServer(const BenchOptions& options, ParentServer& parent, std::string& why) {
    if (options.transport == "com") {
        // One COM pool thread: a session's writes go one after another anyway.
        boost::shared_ptr<ComTransport> transport = ComTransport::Create(options.threads, 1);
        boost::shared_ptr<ComTransport::Server> server = transport ? transport->ServerStart(orutransport::Guid()) : nullptr;
        if (!server || !server->WaitRegistered(20000)) {
            why = "could not start a COM server";
            return false;
        }
        parent = ParentServer{transport, server, {"--transport", "com", "--name", server->GetPortSpec()}};
        return true;
    }
    boost::shared_ptr<SocketTransport> transport = SocketTransport::Create(options.threads);
    boost::shared_ptr<SocketTransport::Server> server = transport ? transport->ServerStart(0, true) : nullptr;
    if (!server) {
        why = "could not start a socket server on 127.0.0.1";
        return false;
    }
    parent = ParentServer{transport, server, {"--transport", "socket", "--port", std::to_string(server->GetPort())}};
    return true;
}

// The parent of a two-process run: a server whose listeners attach adds, then the child, then
// the wait for done. The child's exit before done fails the run; on any failure the child is
// killed, as it may be the one that is stuck. rssKb is taken once done has succeeded, before
// anything is torn down.
bool RunParent(const BenchOptions& options, Completion& done,
               const std::function<void(orutransport::Server&)>& attach, int64_t& rssKb, std::string& why) {
    ParentServer parent;
    if (!StartParentServer(options, parent, why)) return false;
    attach(*parent.server);
    std::vector<std::string> args{options.mode};
    args.insert(args.end(), parent.childTarget.begin(), parent.childTarget.end());
    for (const std::string& a : {std::string("--size"), std::to_string(options.size), std::string("--count"),
                                 std::to_string(options.count), std::string("--threads"), std::to_string(options.threads)}) {
        args.push_back(a);
    }
    BenchChild child;
    // done outlives child: the caller owns it, and child joins its reaper before it goes.
    if (!child.Start(args, [&done] { done.Fail("the child process ended before the run completed"); })) {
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
    parent.server->Close();
    return ok;
}

bool ServerThroughput(const BenchOptions& options, ThroughputResult& result, std::string& why) {
    auto sink = boost::make_shared<ThroughputSink>(options.size, options.count);
    const auto attach = [sink](orutransport::Server& server) {
        server.AddListenerMessage([sink](boost::shared_ptr<Session>, MessageBuffer m) { return sink->OnMessage(m); });
        server.AddListenerClose([sink](boost::shared_ptr<Session>) {
            sink->done.Fail("the session closed before every message arrived");
            return TransportError_Success;
        });
    };
    if (!RunParent(options, sink->done, attach, result.rssKb, why)) return false;
    result.seconds = SecondsBetween(sink->first, sink->last);
    return true;
}

bool ServerLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    auto pingPong = boost::make_shared<PingPong>(options.size, options.count);
    const auto attach = [pingPong](orutransport::Server& server) {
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
    if (!RunParent(options, pingPong->done, attach, result.rssKb, why)) return false;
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
                                           : ServerThroughput(options, result, why);
}

bool RunTransportLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    return options.transport == "loopback" ? LoopbackLatency(options, result, why)
                                           : ServerLatency(options, result, why);
}

int RunClientChild(const BenchOptions& options) {
    boost::shared_ptr<orutransport::Transporter> transport;
    boost::shared_ptr<SocketTransport> socket;
    boost::shared_ptr<ComTransport> com;
    if (options.transport == "com") {
        transport = com = ComTransport::Create(options.threads, 1);
    } else {
        transport = socket = SocketTransport::Create(options.threads);
    }
    if (!transport) {
        std::fprintf(stderr, "orutransport-bench child: could not start the %s transport\n", options.transport.c_str());
        return 1;
    }
    // On the transporter, before the session exists: the first message may arrive as soon as
    // the connection is up, and a session listener added afterwards could miss it.
    if (options.mode == "lat") {
        transport->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
    }
    boost::shared_ptr<Session> session;
    try {
        session = com ? com->ClientStart(orutransport::Guid(options.name.c_str())) : socket->ClientStart(kHost, options.port);
    } catch (const std::invalid_argument&) {
        // A service text that is no GUID: no session.
    }
    if (!session) {
        std::fprintf(stderr, "orutransport-bench child: could not start a session to %s\n",
                     com ? options.name.c_str() : (std::string(kHost) + ":" + std::to_string(options.port)).c_str());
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
