// An echo server and client over the socket transport, over the COM transport between
// processes of this machine, or over the auto transport, which picks one of the two.
//
//   orutransport-echo server [--port P] [--local]
//   orutransport-echo server --service GUID|new
//   orutransport-echo server --auto [--service GUID] [--port P] [--local]
//   orutransport-echo client --host H --port P [--count N] [--size S]
//   orutransport-echo client --service GUID [--count N] [--size S]
//   orutransport-echo client --auto --host H --spec SPEC [--count N] [--size S]
//
// The server prints "listening <port spec>" on stdout once it accepts (over COM the port spec
// is the service GUID, a fresh one for "new"; an auto server prints "<service>::<port>", the nil
// GUID asking for a fresh service and port 0 for any free port), echoes every message
// back on its session and runs until SIGINT or SIGTERM. The client sends N messages of S bytes
// with distinct contents, checks every echo byte for byte and in order, and exits 0 only when
// all came back.

#include <orutransport/AutoTransport.hpp>
#include <orutransport/ComTransport.hpp>
#include <orutransport/SocketTransport.hpp>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <pthread.h>

using namespace orutransport;

namespace {

// The usage on stderr with exit code 2 for a wrong or missing argument; asked for with --help
// or -h, on stdout with 0.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: orutransport-echo server [--port P] [--local]\n"
                 "       orutransport-echo server --service GUID|new\n"
                 "       orutransport-echo server --auto [--service GUID] [--port P] [--local]\n"
                 "       orutransport-echo client --host H --port P [--count N] [--size S]\n"
                 "       orutransport-echo client --service GUID [--count N] [--size S]\n"
                 "       orutransport-echo client --auto --host H --spec SPEC [--count N] [--size S]\n");
    return asked ? 0 : 2;
}

bool ParseNumber(const char* text, unsigned long long max, unsigned long long& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

// The byte at position i of message n: distinct for every message and position.
unsigned char Pattern(uint64_t n, uint64_t i) { return static_cast<unsigned char>((n * 131 + i * 7 + (i >> 8)) & 0xFF); }

// What the COM layer answered a server's registration, from the transport's log; 0 until it
// answered something else than success.
std::atomic<unsigned> g_registrationAnswer{0};

// The transport's logger: looks only for the answer to the registration.
void WatchRegistration(const char* format, ...) {
    if (std::strstr(format, "CoRegisterClassObject answered") == nullptr) return;
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    const char* answer = std::strstr(line, "answered ");
    unsigned hr = 0;
    if (answer != nullptr && std::sscanf(answer, "answered %x", &hr) == 1) g_registrationAnswer = hr;
}

// Why a COM server is not served, as far as the transport's log told.
std::string RegistrationFailure() {
    const unsigned hr = g_registrationAnswer.load();
    if (hr == 0) return "its registration did not succeed within 20 s";
    if (hr == static_cast<unsigned>(orucom::CO_E_OBJISREG)) return "another process serves it";
    if (hr == static_cast<unsigned>(orucom::E_OUTOFMEMORY))
        return "the process is out of memory, threads or file descriptors";
    char text[64];
    std::snprintf(text, sizeof text, "its registration failed with %08x", hr);
    return text;
}

// Echoes every message back on its session and logs opens and closes.
void AddEchoListeners(Transporter& transport) {
    transport.AddListenerOpen([](boost::shared_ptr<Session> s) {
        std::fprintf(stderr, "open session %llu\n", (unsigned long long)s->GetID());
        return TransportError_Success;
    });
    transport.AddListenerClose([](boost::shared_ptr<Session> s) {
        std::fprintf(stderr, "close session %llu\n", (unsigned long long)s->GetID());
        return TransportError_Success;
    });
    transport.AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) { return s->SendMessage(m); });
}

// What the command line asks for.
struct Options {
    std::string mode;
    bool useAuto = false;
    std::string host, service, spec;
    unsigned long long port = 0, count = 10, size = 64;
    bool havePort = false, localOnly = false;
};

// An auto server on the service (COM) and the port (TCP) the options name; either may be absent.
boost::shared_ptr<Server> StartAutoServer(const Options& o, boost::shared_ptr<Transporter>& transport) {
    boost::shared_ptr<AutoTransport> autoTransport = AutoTransport::Create(2, 2);
    if (!autoTransport) {
        std::fprintf(stderr, "orutransport-echo: could not start the auto transport\n");
        return boost::shared_ptr<Server>();
    }
    AddEchoListeners(*autoTransport);
    autoTransport->SetLogger(&WatchRegistration, nullptr);
    const Guid service = o.service.empty() ? AutoTransport::ServiceInvalid
                         : o.service == "new" ? AutoTransport::ServiceRandom
                                              : Guid(o.service.c_str());
    const int32_t port = o.havePort ? static_cast<int32_t>(o.port) : AutoTransport::PortInvalid;
    boost::shared_ptr<AutoTransport::Server> server = autoTransport->ServerStart(port, service, o.localOnly);
    if (!server) {
        std::fprintf(stderr, "orutransport-echo: could not start an auto server on service %s, port %s\n",
                     o.service.empty() ? "-" : o.service.c_str(), o.havePort ? std::to_string(o.port).c_str() : "-");
        return boost::shared_ptr<Server>();
    }
    if (!server->WaitRegistered(20000)) {
        std::fprintf(stderr, "orutransport-echo: could not serve %s: %s\n", server->GetInternalPortSpec().c_str(),
                     RegistrationFailure().c_str());
        return boost::shared_ptr<Server>();
    }
    transport = autoTransport;
    return server;
}

// service empty: the socket transport on port; else the COM transport on that GUID ("new": a
// fresh one); with --auto one auto server.
int RunServer(const Options& o) {
    const uint16_t port = static_cast<uint16_t>(o.port);
    const bool localOnly = o.localOnly;
    const std::string& service = o.service;
    // Block the stop signals before any thread exists, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::shared_ptr<Transporter> transport;
    boost::shared_ptr<Server> server;
    if (o.useAuto) {
        server = StartAutoServer(o, transport);
        if (!server) return 1;
    } else if (service.empty()) {
        boost::shared_ptr<SocketTransport> socket = SocketTransport::Create(2);
        if (!socket) {
            std::fprintf(stderr, "orutransport-echo: could not start the socket transport\n");
            return 1;
        }
        AddEchoListeners(*socket);
        server = socket->ServerStart(port, localOnly);
        if (!server) {
            std::fprintf(stderr, "orutransport-echo: could not listen on port %u\n", (unsigned)port);
            return 1;
        }
        transport = socket;
    } else {
        boost::shared_ptr<ComTransport> com = ComTransport::Create(2, 2);
        if (!com) {
            std::fprintf(stderr, "orutransport-echo: could not start the COM transport\n");
            return 1;
        }
        AddEchoListeners(*com);
        com->SetLogger(&WatchRegistration, nullptr);
        const Guid id = service == "new" ? Guid() : Guid(service.c_str());
        boost::shared_ptr<ComTransport::Server> comServer = com->ServerStart(id);
        if (!comServer) {
            std::fprintf(stderr, "orutransport-echo: could not start a COM server on %s\n", service.c_str());
            return 1;
        }
        if (!comServer->WaitRegistered(20000)) {
            std::fprintf(stderr, "orutransport-echo: could not serve %s: %s\n", comServer->GetPortSpec().c_str(),
                         RegistrationFailure().c_str());
            return 1;
        }
        server = comServer;
        transport = com;
    }
    std::printf("listening %s\n", server->GetPortSpec().c_str());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "stopping on signal %d\n", signal);
    server->Close();
    server.reset();
    transport.reset();
    return 0;
}

struct ClientState {
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t received = 0;
    bool closed = false;
    std::string failure;
};

// service empty: the socket transport to host:port; else the COM transport to that GUID; with
// --auto the auto transport to host by the port spec.
int RunClient(const Options& o) {
    const std::string& host = o.host;
    const uint16_t port = static_cast<uint16_t>(o.port);
    const std::string& service = o.service;
    const uint64_t count = o.count, size = o.size;
    boost::shared_ptr<Transporter> transport;
    boost::shared_ptr<Session> session;
    if (o.useAuto) {
        boost::shared_ptr<AutoTransport> autoTransport = AutoTransport::Create(1, 1);
        if (!autoTransport) {
            std::fprintf(stderr, "orutransport-echo: could not start the auto transport\n");
            return 1;
        }
        session = autoTransport->ClientStart(host, o.spec);
        transport = autoTransport;
    } else if (service.empty()) {
        boost::shared_ptr<SocketTransport> socket = SocketTransport::Create(1);
        if (!socket) {
            std::fprintf(stderr, "orutransport-echo: could not start the socket transport\n");
            return 1;
        }
        // Said at once: without a server the session waits for one, silently, for up to 180 s.
        std::fprintf(stderr, "connecting to %s:%u, retrying every second for up to 180 s\n", host.c_str(), (unsigned)port);
        session = socket->ClientStart(host, port);
        transport = socket;
    } else {
        boost::shared_ptr<ComTransport> com = ComTransport::Create(1, 1);
        if (!com) {
            std::fprintf(stderr, "orutransport-echo: could not start the COM transport\n");
            return 1;
        }
        session = com->ClientStart(Guid(service.c_str()));
        transport = com;
    }
    auto state = std::make_shared<ClientState>();
    if (!session) {
        const std::string target = o.useAuto        ? host + " " + o.spec
                                   : service.empty() ? host + ":" + std::to_string(port)
                                                     : service;
        std::fprintf(stderr, "orutransport-echo: could not start a session to %s\n", target.c_str());
        return 1;
    }
    session->AddListenerMessage([state, size](boost::shared_ptr<Session>, MessageBuffer m) {
        std::lock_guard<std::mutex> lock(state->mutex);
        const uint64_t n = state->received;
        bool same = m && m->size() == size;
        for (uint64_t i = 0; same && i < size; ++i) same = (*m)[i] == Pattern(n, i);
        if (!same && state->failure.empty()) state->failure = "echo " + std::to_string(n) + " differs from what was sent";
        ++state->received;
        state->changed.notify_all();
        return TransportError_Success;
    });
    session->AddListenerClose([state](boost::shared_ptr<Session>) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closed = true;
        state->changed.notify_all();
        return TransportError_Success;
    });

    const auto start = std::chrono::steady_clock::now();
    for (uint64_t n = 0; n < count; ++n) {
        MessageBuffer m(new std::vector<unsigned char>(size));
        for (uint64_t i = 0; i < size; ++i) (*m)[i] = Pattern(n, i);
        TransportError err = session->SendMessage(m);
        if (err != TransportError_Success) {
            std::fprintf(stderr, "orutransport-echo: send %llu failed: %s\n", (unsigned long long)n, TransportErrorName(err));
            return 1;
        }
    }

    // The socket connect retries for three minutes; a server that never answers ends the wait
    // there. Over COM a service nobody serves closes the session at once.
    std::unique_lock<std::mutex> lock(state->mutex);
    state->changed.wait(lock, [&] { return state->received >= count || state->closed; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!state->failure.empty()) {
        std::fprintf(stderr, "orutransport-echo: %s\n", state->failure.c_str());
        return 1;
    }
    if (state->received < count) {
        std::fprintf(stderr, "orutransport-echo: session closed after %llu of %llu echoes (no server, or the connection was lost)\n",
                     (unsigned long long)state->received, (unsigned long long)count);
        return 1;
    }
    lock.unlock();
    std::printf("echoed %llu messages of %llu bytes in %.3f s\n", (unsigned long long)count, (unsigned long long)size, seconds);
    session->Close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage(true);
    }
    if (argc < 2) return Usage();
    Options o;
    o.mode = argv[1];
    const std::string& mode = o.mode;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--auto") {
            o.useAuto = true;
        } else if (arg == "--local" && mode == "server") {
            o.localOnly = true;
        } else if (arg == "--port" && ParseNumber(value, 65535, o.port)) {
            o.havePort = true;
            ++i;
        } else if (arg == "--host" && mode == "client" && value != nullptr && *value != '\0') {
            o.host = value;
            ++i;
        } else if (arg == "--service" && value != nullptr && *value != '\0') {
            o.service = value;
            ++i;
        } else if (arg == "--spec" && mode == "client" && value != nullptr && *value != '\0') {
            o.spec = value;
            ++i;
        } else if (arg == "--count" && mode == "client" && ParseNumber(value, 100000000ULL, o.count)) {
            ++i;
        } else if (arg == "--size" && mode == "client" && ParseNumber(value, 1ULL << 30, o.size) && o.size > 0) {
            ++i;
        } else {
            return Usage();
        }
    }
    if (!o.service.empty() && (o.service != "new" || mode != "server")) {
        // The text must be a GUID (or "new" for a server).
        try {
            Guid check(o.service.c_str());
            (void)check;
        } catch (const std::invalid_argument&) {
            return Usage();
        }
    }
    if (o.useAuto) {
        // A server names at least one side; a client names its host and one port spec.
        if (mode == "server" && (o.service.empty() && !o.havePort)) return Usage();
        if (mode == "client" && (o.host.empty() || o.spec.empty() || o.havePort || !o.service.empty())) return Usage();
    } else {
        if (!o.spec.empty()) return Usage();
        // One transport at a time.
        if (!o.service.empty() && (o.havePort || o.localOnly || !o.host.empty())) return Usage();
    }
    if (mode == "server") return RunServer(o);
    if (mode == "client") {
        if (!o.useAuto && o.service.empty() && (o.host.empty() || !o.havePort || o.port == 0)) return Usage();
        return RunClient(o);
    }
    return Usage();
}
