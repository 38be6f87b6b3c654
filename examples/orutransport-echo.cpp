// An echo server and client over the socket transport, or over the COM transport between
// processes of this machine.
//
//   orutransport-echo server [--port P] [--local]
//   orutransport-echo server --service GUID|new
//   orutransport-echo client --host H --port P [--count N] [--size S]
//   orutransport-echo client --service GUID [--count N] [--size S]
//
// The server prints "listening <port spec>" on stdout once it accepts (over COM the port spec
// is the service GUID, a fresh one for "new"), echoes every message
// back on its session and runs until SIGINT or SIGTERM. The client sends N messages of S bytes
// with distinct contents, checks every echo byte for byte and in order, and exits 0 only when
// all came back.

#include <orutransport/ComTransport.hpp>
#include <orutransport/SocketTransport.hpp>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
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

int Usage() {
    std::fprintf(stderr,
                 "usage: orutransport-echo server [--port P] [--local]\n"
                 "       orutransport-echo server --service GUID|new\n"
                 "       orutransport-echo client --host H --port P [--count N] [--size S]\n"
                 "       orutransport-echo client --service GUID [--count N] [--size S]\n");
    return 2;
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

// service empty: the socket transport on port; else the COM transport on that GUID ("new": a fresh one).
int RunServer(uint16_t port, bool localOnly, const std::string& service) {
    // Block the stop signals before any thread exists, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::shared_ptr<Transporter> transport;
    boost::shared_ptr<Server> server;
    if (service.empty()) {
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
        const Guid id = service == "new" ? Guid() : Guid(service.c_str());
        boost::shared_ptr<ComTransport::Server> comServer = com->ServerStart(id);
        if (!comServer || !comServer->WaitRegistered(20000)) {
            std::fprintf(stderr, "orutransport-echo: could not serve %s (served by another process?)\n",
                         comServer ? comServer->GetPortSpec().c_str() : service.c_str());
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

// service empty: the socket transport to host:port; else the COM transport to that GUID.
int RunClient(const std::string& host, uint16_t port, const std::string& service, uint64_t count, uint64_t size) {
    boost::shared_ptr<Transporter> transport;
    boost::shared_ptr<Session> session;
    if (service.empty()) {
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
        std::fprintf(stderr, "orutransport-echo: could not start a session to %s\n",
                     service.empty() ? (host + ":" + std::to_string(port)).c_str() : service.c_str());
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
    if (argc < 2) return Usage();
    const std::string mode = argv[1];
    std::string host, service;
    unsigned long long port = 0, count = 10, size = 64;
    bool havePort = false, localOnly = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--local" && mode == "server") {
            localOnly = true;
        } else if (arg == "--port" && ParseNumber(value, 65535, port)) {
            havePort = true;
            ++i;
        } else if (arg == "--host" && mode == "client" && value != nullptr && *value != '\0') {
            host = value;
            ++i;
        } else if (arg == "--service" && value != nullptr && *value != '\0') {
            service = value;
            ++i;
        } else if (arg == "--count" && mode == "client" && ParseNumber(value, 100000000ULL, count)) {
            ++i;
        } else if (arg == "--size" && mode == "client" && ParseNumber(value, 1ULL << 30, size) && size > 0) {
            ++i;
        } else {
            return Usage();
        }
    }
    if (!service.empty()) {
        // One transport at a time; the text must be a GUID (or "new" for a server).
        if (havePort || localOnly || !host.empty()) return Usage();
        if (service != "new" || mode != "server") {
            try {
                Guid check(service.c_str());
                (void)check;
            } catch (const std::invalid_argument&) {
                return Usage();
            }
        }
    }
    if (mode == "server") return RunServer(static_cast<uint16_t>(port), localOnly, service);
    if (mode == "client") {
        if (service.empty() && (host.empty() || !havePort || port == 0)) return Usage();
        return RunClient(host, static_cast<uint16_t>(port), service, count, size);
    }
    return Usage();
}
