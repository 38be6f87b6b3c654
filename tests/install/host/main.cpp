// A host program outside the tree, built against the installed package.
#if __has_include(<orutransport/orutransport.hpp>)
#include <orutransport/orutransport.hpp>
#else
#include <orutransport/Interfaces.hpp>
#endif
#if __has_include(<orutransport/LoopbackTransport.hpp>)
#include <orutransport/LoopbackTransport.hpp>
// Without this header the program still builds, but main stops after the Guid check.
#define HOST_HAS_LOOPBACK 1
#endif

#include <orucore/Strings.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "host: %s\n", what);
    return 1;
}

#ifdef HOST_HAS_LOOPBACK
std::mutex g_mutex;
std::condition_variable g_arrived;
std::vector<unsigned char> g_received;

orutransport::TransportError OnMessage(boost::shared_ptr<orutransport::Session>, orutransport::MessageBuffer message) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty message is skipped: it has no bytes to copy, and dereferencing it would be
    // undefined.
    if (message) g_received = *message;
    g_arrived.notify_all();
    return orutransport::TransportError_Success;
}

int EchoOverLoopback() {
    boost::shared_ptr<orutransport::LoopbackTransport> transport = orutransport::LoopbackTransport::Create(1);
    if (!transport) return Fail("LoopbackTransport::Create gave nothing");
    boost::shared_ptr<orutransport::Session> session = transport->ClientStart();
    if (!session) return Fail("ClientStart gave nothing");
    session->AddListenerMessage(&OnMessage);

    const unsigned char hello[] = {'h', 'e', 'l', 'l', 'o'};
    if (session->SendMessageCopy(hello, sizeof hello) != orutransport::TransportError_Success) {
        return Fail("SendMessageCopy failed");
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    // The predicate is checked before sleeping, so an echo that arrived before this wait is not
    // missed. It also ignores wakeups that leave g_received empty.
    if (!g_arrived.wait_for(lock, std::chrono::seconds(20), [] { return !g_received.empty(); })) {
        return Fail("the echo never arrived");
    }
    if (g_received != std::vector<unsigned char>(hello, hello + sizeof hello)) return Fail("the echo differs");
    // Close runs without the lock, since OnMessage takes the same non-recursive mutex and would
    // block if it were called during the close.
    lock.unlock();
    session->Close();
    std::printf("host: loopback echo of %d bytes\n", (int)sizeof hello);
    return 0;
}
#endif

}  // namespace

int main() {
    const orutransport::Guid id = orutransport::Guid::CreateUnique();
    const std::string text = orucore::utility::UTF16to8(id.AsString());
    // The id must survive the way from Guid to UTF-16 to UTF-8 and back, and must differ from a
    // default Guid, so that an empty result cannot pass as a round trip.
    if (orutransport::Guid(text.c_str()) != id || id == orutransport::Guid()) return Fail("Guid round trip failed");
    std::printf("host: id %s\n", text.c_str());
#ifdef HOST_HAS_LOOPBACK
    return EchoOverLoopback();
#else
    return 0;
#endif
}
