// Each input is the byte stream one peer sends, over a loopback TCP connection, to a data-push
// connection of the connection layer. The connection must hand its host exactly the frames a
// plain reading of the stream finds valid, in order and byte for byte, then close when the
// stream turns bad or ends, and let go of itself once closed; it must never crash or hang.
// Received bytes are bounded by the input; what a header announces is bounded by the body
// limit, which is the connection's default (none) unless ORUTRANSPORT_FUZZ_BODY_LIMIT sets one
// as a host that bounds its memory would. libFuzzer's -rss_limit_mb and -malloc_limit_mb hold
// memory to account: whatever length a header announces, the receiver holds only what arrived.

#include <orutransport/connection/ZelConnectionBlock.hpp>
#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>
#include <orutransport/connection/ZelConnectionListener.hpp>

#include <boost/weak_ptr.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using orutransport::MessageBuffer;

namespace {

using orutransport::MessageBuffer;

const uint32_t kMagic = 0x5A656C21;
const uint32_t kHeaderLength = 20;
const uint32_t kDataPush = 1;
const std::chrono::seconds kDeadline{20};

// The frames a receiver must deliver from data: every frame up to the first that is cut
// short, bad (magic, header length, message id, empty body) or over the limit.
std::vector<std::vector<unsigned char>> ValidFrames(const uint8_t* data, size_t size, uint64_t limit) {
    std::vector<std::vector<unsigned char>> frames;
    size_t at = 0;
    auto get32 = [&](size_t from) {
        return (uint32_t(data[from]) << 24) | (uint32_t(data[from + 1]) << 16) | (uint32_t(data[from + 2]) << 8) |
               uint32_t(data[from + 3]);
    };
    while (size - at >= kHeaderLength) {
        const uint32_t magic = get32(at);
        const uint32_t headerLength = get32(at + 4);
        const uint32_t msgid = get32(at + 8);
        const uint64_t bodyLength = (uint64_t(get32(at + 12)) << 32) | get32(at + 16);
        if (magic != kMagic || headerLength != kHeaderLength || bodyLength > limit) break;
        if (bodyLength > size - at - kHeaderLength) break;
        if (msgid != kDataPush || bodyLength == 0) break;
        const uint8_t* body = data + at + kHeaderLength;
        frames.emplace_back(body, body + bodyLength);
        at += kHeaderLength + (size_t)bodyLength;
    }
    return frames;
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "FrameReceiveFuzzer: %s\n", what.c_str());
    std::abort();
}

// The receiving side: a listener on 127.0.0.1 whose connections report to the input being run.
// Everything under mutex is written on the network thread and read by the fuzzing thread.
class Receiver {
public:
    Receiver() : limit(ConfiguredLimit()) {
        if (!env.Start()) Fail("the environment did not start");
        listenerId = env.CreateListener(true, port, &factory,
                                        [this](ZelConnectionListener*, ZelConnection* c) { return Accept(c); });
        if (listenerId == 0 || port == 0) Fail("no listener");
    }

    void Run(const uint8_t* data, size_t size) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            accepted = 0;
            closes = 0;
            delivered.clear();
            connection.reset();
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || !Connect(fd, a)) Fail(std::string("connect failed: ") + std::strerror(errno));
        // The receiver may close before everything is sent; the rest is then refused.
        // libFuzzer's timeout alarm interrupts blocking calls: those are resumed.
        for (size_t at = 0; at < size;) {
            const ssize_t k = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) continue;
            if (k <= 0) break;
            at += (size_t)k;
        }
        ::shutdown(fd, SHUT_WR);

        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kDeadline, [&] { return closes > 0; })) {
            Fail("the connection did not close after the stream ended (accepted " + std::to_string(accepted) + ")");
        }
        ::close(fd);
        if (accepted != 1 || closes != 1) {
            Fail("accepted " + std::to_string(accepted) + " connections, closed " + std::to_string(closes));
        }
        const std::vector<std::vector<unsigned char>> expected = ValidFrames(data, size, limit);
        if (delivered.size() != expected.size()) {
            Fail("delivered " + std::to_string(delivered.size()) + " frames of " + std::to_string(expected.size()));
        }
        for (size_t i = 0; i < expected.size(); ++i) {
            if (!delivered[i] || *delivered[i] != expected[i]) Fail("frame " + std::to_string(i) + " differs");
        }
        delivered.clear();
        boost::weak_ptr<ZelConnectionRaw> gone = connection;
        lock.unlock();
        // Completions the close cancelled still hold the connection until they have run.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!gone.expired()) {
            if (std::chrono::steady_clock::now() > end) Fail("the closed connection was never released");
            std::this_thread::yield();
        }
    }

private:
    // A blocking connect that an alarm interrupted goes on in the background: wait for it.
    static bool Connect(int fd, const sockaddr_in& a) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return true;
        if (errno != EINTR) return false;
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (r < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        errno = error;
        return error == 0;
    }

    static uint64_t ConfiguredLimit() {
        const char* v = std::getenv("ORUTRANSPORT_FUZZ_BODY_LIMIT");
        return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : UINT64_MAX;
    }

    // Network thread.
    int Accept(ZelConnection* c) {
        ZelConnectionBlock* block = dynamic_cast<ZelConnectionBlock*>(c);
        if (block == nullptr) return 0;
        if (limit != UINT64_MAX) block->SetMaxBodyLength(limit);
        block->dataHandler = [this](ZelConnectionBlock*, ZelConnectionBlock::DataPushMessage& m) {
            std::lock_guard<std::mutex> lock(mutex);
            delivered.push_back(m.data);
            return 1;
        };
        block->closeHandler = [this](ZelConnectionRaw*) {
            std::lock_guard<std::mutex> lock(mutex);
            ++closes;
            changed.notify_all();
        };
        std::lock_guard<std::mutex> lock(mutex);
        ++accepted;
        connection = block->GetWeakPtr();
        return 1;
    }

    const uint64_t limit;
    ZelConnectionEnv env;
    ZelConnectionBlockFactory factory;
    uint16_t port = 0;
    uint64_t listenerId = 0;
    std::mutex mutex;
    std::condition_variable changed;
    int accepted = 0;
    int closes = 0;
    std::vector<MessageBuffer> delivered;
    boost::weak_ptr<ZelConnectionRaw> connection;
};

Receiver* receiver = nullptr;  // never destroyed: the network thread runs until the process ends

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    receiver = new Receiver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    receiver->Run(data, size);
    return 0;
}
