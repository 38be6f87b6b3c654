// Two processes: the test binary re-runs itself as the other side (the DISABLED_ tests, which
// only run as children).
#include "ComTestObjects.hpp"
#include "NoRttiSink.hpp"
#include "TestHooks.hpp"

#include <ChildProcess.hpp>
#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

using namespace comtest;
using testsupport::ChildProcess;
using testsupport::EnvValue;

namespace {

constexpr const char* kClsidVar = "ORUCOM_TEST_CLSID=";

std::string Text(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

HRESULT WriteText(ISequentialStream* stream, const std::string& text) {
    ULONG written = 0;
    const HRESULT hr = stream->Write(text.data(), static_cast<ULONG>(text.size()), &written);
    return SUCCEEDED(hr) && written != text.size() ? E_FAIL : hr;
}

// A child's or a blocked call's stay: far longer than any test waits, ended by a kill.
void StayTwoMinutes() {
    std::mutex never;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(never);
    cv.wait_for(lock, std::chrono::seconds(120), [] { return false; });
}

// The client's side of a session, made as the transport makes it: class object, instance,
// stream, container, connection point, then Advise with the client's endpoint as the sink.
struct ClientSide {
    TestEndpoint* endpoint = nullptr;  // its creation reference is the session's
    ISequentialStream* stream = nullptr;
    IConnectionPoint* point = nullptr;
    IClassFactory* factory = nullptr;  // kept only when asked to

    // sink: advised instead of the endpoint, which then serves nothing.
    ::testing::AssertionResult Connect(const GUID& clsid, bool keepFactory = false, ISequentialStream* sink = nullptr) {
        endpoint = new TestEndpoint;
        if (CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)) != S_OK || !factory)
            return ::testing::AssertionFailure() << "CoGetClassObject";
        IUnknown* unknown = nullptr;
        if (factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)) != S_OK || !unknown)
            return ::testing::AssertionFailure() << "CreateInstance";
        if (!keepFactory) {
            factory->Release();
            factory = nullptr;
        }
        if (unknown->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream)) != S_OK)
            return ::testing::AssertionFailure() << "QueryInterface(ISequentialStream)" << std::hex << unknown->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream));
        unknown->Release();
        IConnectionPointContainer* container = nullptr;
        if (stream->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK)
            return ::testing::AssertionFailure() << "QueryInterface(IConnectionPointContainer)";
        const HRESULT found = container->FindConnectionPoint(kReverseStream, &point);
        container->Release();
        if (found != S_OK || !point) return ::testing::AssertionFailure() << "FindConnectionPoint";
        DWORD cookie = 0;
        const HRESULT advised = point->Advise(sink ? sink : static_cast<ISequentialStream*>(endpoint), &cookie);
        if (advised != S_OK || cookie != kCookie) return ::testing::AssertionFailure() << "Advise " << std::hex << advised;
        return ::testing::AssertionSuccess();
    }

    void ReleaseAll() {
        if (factory) factory->Release();
        if (point) point->Release();
        if (stream) stream->Release();
        factory = nullptr;
        point = nullptr;
        stream = nullptr;
    }
};

// Asks the server for its endpoint's count until it is n, or a deadline passes, and returns its
// last answer ("count n" once it settled). Releases travel without a reply and the server runs
// them on a thread of its layer, so a call that follows them may be answered first.
std::string CountOnceSettled(const ClientSide& client, ULONG n) {
    const std::string wanted = "count " + std::to_string(n);
    std::string answer;
    testsupport::WaitFor([&] {
        std::vector<unsigned char> bytes;
        answer = WriteText(client.stream, "count?") == S_OK && client.endpoint->NextWrite(bytes) ? Text(bytes)
                                                                                                 : "(nothing)";
        return answer == wanted;
    });
    return answer;
}

// The bytes of a large test message: checked on the fly, with no second copy to compare.
unsigned char BigByte(size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); }
constexpr size_t kBigMessage = 128u << 20;  // and above: checked and answered, not echoed

// The Writes of a flood, all of one size: each carries its sender thread and its number in that
// thread's run, then a fixed pattern. The receiver takes each whole and in its thread's order,
// or counts a fault.
class FloodCheck {
public:
    FloodCheck(size_t size, int threads)
        : size_(size), threads_(static_cast<uint32_t>(threads)), pattern_(Pattern(0xF100D, size)),
          next_(new std::atomic<uint32_t>[threads_]) {
        for (uint32_t t = 0; t < threads_; ++t) next_[t] = 0;
    }
    // Makes message the one numbered n of thread.
    void Stamp(std::vector<unsigned char>& message, uint32_t thread, uint32_t n) const {
        if (message.size() != size_) message = pattern_;
        std::memcpy(message.data(), &thread, sizeof thread);
        std::memcpy(message.data() + sizeof thread, &n, sizeof n);
    }
    // A Write's handler: S_OK for the next message of its thread, whole; E_FAIL for anything else.
    HRESULT Take(const unsigned char* data, ULONG length) {
        uint32_t thread = 0, n = 0;
        if (length != size_) return Fault();
        std::memcpy(&thread, data, sizeof thread);
        std::memcpy(&n, data + sizeof thread, sizeof n);
        if (thread >= threads_ || std::memcmp(data + kStamp, pattern_.data() + kStamp, size_ - kStamp) != 0) return Fault();
        uint32_t expected = n;
        if (!next_[thread].compare_exchange_strong(expected, n + 1)) return Fault();
        ++taken_;
        return S_OK;
    }
    uint64_t Taken() const { return taken_.load(); }
    uint64_t Faults() const { return faults_.load(); }

private:
    static constexpr size_t kStamp = 2 * sizeof(uint32_t);
    HRESULT Fault() {
        ++faults_;
        return E_FAIL;
    }
    const size_t size_;
    const uint32_t threads_;
    const std::vector<unsigned char> pattern_;
    std::unique_ptr<std::atomic<uint32_t>[]> next_;
    std::atomic<uint64_t> taken_{0}, faults_{0};
};

// threads threads, each writing the flood's messages one after the other through write, as fast
// as it goes, until Stop; a thread whose write fails stops there.
class Flooders {
public:
    using Write = std::function<HRESULT(const std::vector<unsigned char>& message)>;
    Flooders(int threads, const FloodCheck& check, Write write) {
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, &check, write] {
                std::vector<unsigned char> message;
                for (uint32_t n = 0; !stop_; ++n) {
                    check.Stamp(message, static_cast<uint32_t>(t), n);
                    if (write(message) != S_OK) {
                        ++failed_;
                        return;
                    }
                    ++done_;
                }
            });
        }
    }
    Flooders(const Flooders&) = delete;
    Flooders& operator=(const Flooders&) = delete;
    ~Flooders() { Stop(); }
    // Waits for the threads: each ends once its write under way has returned.
    void Stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    uint64_t Done() const { return done_.load(); }
    uint64_t Failed() const { return failed_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> done_{0}, failed_{0};
    std::vector<std::thread> threads_;
};

// The lines of the layer's log so far that tell of a connection cut off, ended or sent a bad
// frame; empty when there are none.
std::string TroubleLogged() {
    std::string found;
    for (const char* text : {"leaves", "connection to process", "bad frame"}) {
        for (const std::string& line : LogCapture::Instance().LinesWith(text)) found += line + "; ";
    }
    return found;
}

// Notified each time a "hold" learnt from CoTestCancel that its caller had gone.
testsupport::Signal& HoldsReleased() {
    static testsupport::Signal* signal = new testsupport::Signal;
    return *signal;
}

// The server's endpoints: write "hello" into the sink during Advise, answer commands, echo the rest.
void ServeEndpoint(TestEndpoint& endpoint) {
    endpoint.OnAdvise([](TestEndpoint& self) { self.WriteToPeer("hello", 5); });
    endpoint.OnWrite([](TestEndpoint& self, const unsigned char* data, ULONG length) -> HRESULT {
        const std::string text(reinterpret_cast<const char*>(data), std::min<ULONG>(length, 32));
        if (text == "count?") {
            // Less the one reference that the factory keeps for the test.
            const std::string answer = "count " + std::to_string(self.Count() - 1);
            return self.WriteToPeer(answer.data(), static_cast<ULONG>(answer.size())) == S_OK ? S_OK : E_FAIL;
        }
        if (text == "peerlocal?") {
            const std::string answer = self.PeerIsLocal() ? "peerlocal 1" : "peerlocal 0";
            return self.WriteToPeer(answer.data(), static_cast<ULONG>(answer.size())) == S_OK ? S_OK : E_FAIL;
        }
        if (length >= kBigMessage) {
            bool same = true;
            for (size_t i = 0; i < length && same; ++i) same = data[i] == BigByte(i);
            const std::string answer = "big " + std::to_string(length) + (same ? " ok" : " differs");
            return self.WriteToPeer(answer.data(), static_cast<ULONG>(answer.size())) == S_OK ? S_OK : E_FAIL;
        }
        if (text == "hold") {
            // Held until the caller can no longer get the answer. CoTestCancel is looked at, not
            // waited on: a method that holds its call looks now and then, as this one does.
            if (self.WriteToPeer("holding", 7) != S_OK) return E_FAIL;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (CoTestCancel() == RPC_S_CALLPENDING && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (CoTestCancel() != RPC_E_CALL_CANCELED) return E_FAIL;
            HoldsReleased().Notify();
            return S_OK;
        }
        if (text == "block") {
            Say("BLOCKED");
            StayTwoMinutes();
            return S_OK;
        }
        return self.WriteToPeer(data, length) == S_OK ? S_OK : E_FAIL;
    });
}

// ---- the child sides ----

// Serves clsid until its one client has let go, then revokes and ends.
TEST(DISABLED_Child, Server) {
    Apartment apartment;
    LogCapture::Install();
    const GUID clsid = ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"));
    TestFactory* factory = new TestFactory;
    factory->OnMade(ServeEndpoint);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    Say("READY");
    TestEndpoint* endpoint = factory->First(std::chrono::seconds(120));
    ASSERT_NE(endpoint, nullptr);
    ASSERT_TRUE(testsupport::WaitFor([&] { return endpoint->Advised(); }, std::chrono::seconds(120)));
    // Left: ours and the session's, once the client released what it held.
    ASSERT_TRUE(endpoint->WaitCount(2, std::chrono::seconds(60))) << endpoint->Count();
    Say("CLIENT_GONE");
    factory->DropAll();
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    Say("REVOKED");
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory->Count() == 1u; }));
    factory->Release();
}

// Connects to clsid and holds the session until killed.
TEST(DISABLED_Child, Client) {
    Apartment apartment;
    LogCapture::Install();
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    Say("CONNECTED");
    StayTwoMinutes();
}

// Connects; while a "hold" call is held in the server, has another call served on the same
// connection, then stays until killed.
TEST(DISABLED_Child, HoldingClient) {
    Apartment apartment;
    LogCapture::Install();
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    std::thread([&] { WriteText(client.stream, "hold"); }).detach();
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(client.endpoint->NextWrite(bytes));  // "hello"
    ASSERT_TRUE(client.endpoint->NextWrite(bytes));
    ASSERT_EQ(Text(bytes), "holding");
    Say("SERVED " + CountOnceSettled(client, 3));
    StayTwoMinutes();
}

// Makes many sessions, lets go of every proxy on them at once and exits at once, as many
// well-behaved clients ending together do.
TEST(DISABLED_Child, ManySessionsEndingAtOnce) {
    Apartment apartment;
    LogCapture::Install();
    const GUID clsid = ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"));
    std::vector<ClientSide> clients(std::stoul(EnvValue("ORUCOM_TEST_SESSIONS")));
    for (ClientSide& client : clients) ASSERT_TRUE(client.Connect(clsid));
    Say("CONNECTED");
    for (ClientSide& client : clients) {
        client.ReleaseAll();
        client.endpoint->Release();
    }
}

// Connects, registers a class of its own, and returns from the test with everything held: the
// process must still exit cleanly.
TEST(DISABLED_Child, ExitWithLiveObjects) {
    Apartment apartment;
    LogCapture::Install();
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(UniqueClsid(), new TestFactory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(client.endpoint->NextWrite(bytes));  // "hello"
    Say("HOLDING " + CountOnceSettled(client, 3));
}

// Floods the server's stream from ORUCOM_TEST_THREADS threads with Writes of ORUCOM_TEST_SIZE
// bytes over the session's one connection, taking the server's flood into its own endpoint
// meanwhile, until the server writes "stop"; then ends the session and says how it went.
TEST(DISABLED_Child, Flooder) {
    Apartment apartment;
    LogCapture::Install();
    FloodCheck check(std::stoul(EnvValue("ORUCOM_TEST_SIZE")), std::stoi(EnvValue("ORUCOM_TEST_THREADS")));
    testsupport::Signal stop;
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    client.endpoint->KeepNoWrites();
    client.endpoint->OnWrite([&](TestEndpoint&, const unsigned char* data, ULONG length) {
        if (length == 4 && std::memcmp(data, "stop", 4) == 0) {
            stop.Notify();
            return S_OK;
        }
        return check.Take(data, length);
    });
    Say("CONNECTED");
    uint64_t failed = 0;
    {
        Flooders flooders(std::stoi(EnvValue("ORUCOM_TEST_THREADS")), check, [&](const std::vector<unsigned char>& m) {
            ULONG written = 0;
            const HRESULT hr = client.stream->Write(m.data(), static_cast<ULONG>(m.size()), &written);
            return hr == S_OK && written != m.size() ? E_FAIL : hr;
        });
        ASSERT_TRUE(stop.Wait(std::chrono::seconds(120)));
        flooders.Stop();
        failed = flooders.Failed();
    }
    const std::string trouble = TroubleLogged();
    Say("STOPPED faults " + std::to_string(check.Faults()) + ", failed " + std::to_string(failed) +
        (trouble.empty() ? "" : ", logged " + trouble));
    // The session ends as a client's does: the server lets our endpoint go, then we let go.
    const HRESULT unadvised = client.point->Unadvise(kCookie);
    const bool released = client.endpoint->WaitCount(1);
    client.ReleaseAll();
    const bool closed = testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; });
    Say("DONE unadvise " + std::to_string(unadvised) + (released ? "" : ", endpoint held") +
        (closed ? "" : ", connection open") + (TroubleLogged() == trouble ? "" : ", logged " + TroubleLogged()));
    client.endpoint->Release();
}

// Reads the server's stream from ORUCOM_TEST_THREADS threads, each Read of ORUCOM_TEST_SIZE
// bytes and each thread waiting for its answer before its next Read, as fast as it goes, until
// the server writes "stop"; checks every byte, then says how it went and ends the session.
TEST(DISABLED_Child, Reader) {
    Apartment apartment;
    LogCapture::Install();
    const int threads = std::stoi(EnvValue("ORUCOM_TEST_THREADS"));
    const ULONG size = static_cast<ULONG>(std::stoul(EnvValue("ORUCOM_TEST_SIZE")));
    testsupport::Signal stop;
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    client.endpoint->OnWrite([&](TestEndpoint&, const unsigned char* data, ULONG length) {
        if (length == 4 && std::memcmp(data, "stop", 4) == 0) stop.Notify();
        return S_OK;
    });
    Say("CONNECTED");
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> faults{0}, failed{0};
    std::vector<uint64_t> done(threads, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::vector<unsigned char> buffer(size);
            while (!stopping) {
                ULONG got = 0;
                const HRESULT hr = client.stream->Read(buffer.data(), size, &got);
                if (hr != S_OK) {
                    ++failed;
                    return;
                }
                if (got != size || !TestEndpoint::IsStampedRead(buffer.data(), got)) ++faults;
                ++done[t];
            }
        });
    }
    const bool told = stop.Wait(std::chrono::seconds(120));
    stopping = true;
    for (std::thread& reader : readers) reader.join();
    ASSERT_TRUE(told);
    const uint64_t fewest = *std::min_element(done.begin(), done.end());
    Say("STOPPED faults " + std::to_string(faults.load()) + ", failed " + std::to_string(failed.load()) +
        ", fewest " + std::to_string(fewest));
    const HRESULT unadvised = client.point->Unadvise(kCookie);
    client.ReleaseAll();
    Say("DONE unadvise " + std::to_string(unadvised));
    client.endpoint->Release();
}

// Connects and has one Write served; then, told "go" by the server, has one more Write served
// from a thread of its own and says so; then stays until killed.
TEST(DISABLED_Child, PingingClient) {
    Apartment apartment;
    LogCapture::Install();
    ClientSide client;
    ASSERT_TRUE(client.Connect(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    client.endpoint->OnWrite([&](TestEndpoint&, const unsigned char* data, ULONG length) {
        if (Text(std::vector<unsigned char>(data, data + length)) == "go") {
            std::thread([&] { Say(WriteText(client.stream, "ping") == S_OK ? "PINGED" : "PING FAILED"); }).detach();
        }
        return S_OK;
    });
    Say(WriteText(client.stream, "ping") == S_OK ? "CONNECTED" : "PING FAILED");
    StayTwoMinutes();
}

// ---- the parent sides ----

class CrossProcess : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Install();
        clsid_ = UniqueClsid();
    }
    bool StartServer() {
        return child_.StartSelf("DISABLED_Child.Server", {kClsidVar + ClsidText(clsid_)}) && child_.ReadUntil("READY", rest_);
    }
    // Serves the test's class with factory and starts the child role with that many threads and
    // that size: answers the server endpoint of the child's session once it is connected, or null.
    TestEndpoint* ServeChildSession(TestFactory* factory, const std::string& role, int threads, size_t size) {
        if (CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_) != S_OK)
            return nullptr;
        std::string line;
        if (!child_.StartSelf(role, {kClsidVar + ClsidText(clsid_), "ORUCOM_TEST_THREADS=" + std::to_string(threads),
                                     "ORUCOM_TEST_SIZE=" + std::to_string(size)}) ||
            !child_.ReadUntil("CONNECTED", line))
            return nullptr;
        TestEndpoint* endpoint = factory->First();
        return endpoint && endpoint->HasPeer() ? endpoint : nullptr;
    }
    // Revokes what ServeChildSession registered and lets its factory go.
    void StopServing(TestFactory* factory) {
        factory->DropAll();
        EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
        EXPECT_TRUE(testsupport::WaitFor([&] { return factory->Count() == 1u; }));
        factory->Release();
    }
    // The next Write that reached the client's endpoint, as text.
    std::string Next(TestEndpoint* endpoint) {
        std::vector<unsigned char> bytes;
        return endpoint->NextWrite(bytes) ? Text(bytes) : "(nothing)";
    }

    Apartment apartment_;
    GUID clsid_{};
    DWORD cookie_ = 0;
    ChildProcess child_;
    std::string rest_;
};

TEST_F(CrossProcess, SessionHandshakeWritesAndEndCountExactly) {
    ASSERT_TRUE(StartServer());
    // Served by the child now: a second registration is refused here too.
    TestFactory* mine = new TestFactory;
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(clsid_, mine, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), CO_E_OBJISREG);
    mine->Release();

    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_, true));
    TestEndpoint* ec = client.endpoint;
    // The session's reference and the server's peer, once the lent sink has gone back: the reply
    // gives it back, but the server's QueryInterface on it inside Advise pins it here until the
    // thread that answered that call is done, which may be after Advise has returned.
    EXPECT_TRUE(ec->WaitCount(2)) << ec->Count();
    EXPECT_EQ(Next(ec), "hello");  // written by the server inside Advise
    // Parent reference, and the client's stream and connection point.
    EXPECT_EQ(CountOnceSettled(client, 3), "count 3");

    // Both directions, in order and byte for byte: the server echoes each Write inside it.
    const size_t sizes[] = {0, 1, 64u << 10, 64u << 20};
    for (uint32_t i = 0; i < 4; ++i) {
        const std::vector<unsigned char> message = Pattern(i, sizes[i]);
        ULONG written = 7;
        ASSERT_EQ(client.stream->Write(message.data(), static_cast<ULONG>(message.size()), &written), S_OK) << sizes[i];
        EXPECT_EQ(written, message.size());
        std::vector<unsigned char> echo;
        ASSERT_TRUE(ec->NextWrite(echo));
        EXPECT_TRUE(echo == message) << "echo of " << sizes[i] << " bytes differs";
    }
    // Without the count pointer the callee sees null, as it would locally.
    EXPECT_EQ(client.stream->Write("x", 1, nullptr), E_POINTER);

    // The other methods cross with their results.
    char buffer[8] = {'u'};
    ULONG read = 9;
    EXPECT_EQ(client.stream->Read(buffer, sizeof buffer, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    IID iid{};
    EXPECT_EQ(client.point->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(iid == IID_ISequentialStream);
    IEnumConnections* connections = reinterpret_cast<IEnumConnections*>(1);
    EXPECT_EQ(client.point->EnumConnections(&connections), E_UNEXPECTED);
    EXPECT_EQ(connections, nullptr);
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(client.point->GetConnectionPointContainer(&container), S_OK);
    IConnectionPoint* none = nullptr;
    EXPECT_EQ(container->FindConnectionPoint(IID_ISequentialStream, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(client.factory->LockServer(1), E_FAIL);
    void* aggregated = nullptr;
    EXPECT_EQ(client.factory->CreateInstance(static_cast<ISequentialStream*>(ec), IID_IUnknown, &aggregated),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(ec->Count(), 2u);  // the lent outer object went back

    // An object of this process comes home as itself, with one reference for us.
    IConnectionPoint* home = nullptr;
    ASSERT_EQ(container->FindConnectionPoint(kPeerPoint, &home), S_OK);
    EXPECT_EQ(home, static_cast<IConnectionPoint*>(ec));
    // The server's proxy of it gives its reference back right after the reply.
    EXPECT_TRUE(ec->WaitCount(3));
    home->Release();
    EXPECT_EQ(ec->Count(), 2u);
    container->Release();

    // And an object of the server lent back to it arrives there as itself.
    IUnknown* second = nullptr;
    ASSERT_EQ(client.factory->CreateInstance(nullptr, IID_ISequentialStream, reinterpret_cast<void**>(&second)), S_OK);
    IConnectionPoint* secondPoint = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(&secondPoint)), S_OK);
    DWORD secondCookie = 0;
    ASSERT_EQ(secondPoint->Advise(client.stream, &secondCookie), S_OK);
    EXPECT_EQ(Next(ec), "hello");  // the second endpoint's greeting, echoed by the first
    // The second endpoint writes into its peer, the first, which echoes to us.
    ASSERT_EQ(WriteText(static_cast<ISequentialStream*>(second), "peerlocal?"), S_OK);
    EXPECT_EQ(Next(ec), "peerlocal 1");
    EXPECT_EQ(secondPoint->Unadvise(secondCookie), S_OK);
    secondPoint->Release();
    second->Release();
    EXPECT_EQ(CountOnceSettled(client, 3), "count 3");

    // The client closes: Unadvise lets the server's peer go, then its proxies go.
    EXPECT_EQ(client.point->Unadvise(kCookie), S_OK);
    EXPECT_TRUE(ec->WaitCount(1));
    client.ReleaseAll();
    std::string line;
    ASSERT_TRUE(child_.ReadUntil("CLIENT_GONE", line));
    ASSERT_TRUE(child_.ReadUntil("REVOKED", line));
    void* out = nullptr;
    EXPECT_EQ(CoGetClassObject(clsid_, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(child_.ExitCode(), 0);
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    EXPECT_EQ(ec->Count(), 1u);
    ec->Release();
}

TEST_F(CrossProcess, ServerClosingReleasesItsPeer) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    // The server lets its peer go: the client's count falls to the session's own.
    ASSERT_EQ(client.point->Unadvise(kCookie), S_OK);
    EXPECT_TRUE(client.endpoint->WaitCount(1));
    client.ReleaseAll();
    std::string line;
    ASSERT_TRUE(child_.ReadUntil("REVOKED", line));
    EXPECT_EQ(child_.ExitCode(), 0);
    client.endpoint->Release();
}

TEST_F(CrossProcess, ServerKilledBetweenCalls) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    child_.Kill(SIGKILL);
    child_.Wait();
    // What the dead server held goes at once; every later call fails the same way.
    EXPECT_TRUE(client.endpoint->WaitCount(1));
    EXPECT_EQ(WriteText(client.stream, "after"), RPC_E_DISCONNECTED);
    EXPECT_EQ(client.point->Unadvise(kCookie), RPC_E_DISCONNECTED);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(client.stream->QueryInterface(IID_IConnectionPoint, &out), RPC_E_DISCONNECTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CoGetClassObject(clsid_, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out), REGDB_E_CLASSNOTREG);
    client.ReleaseAll();
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    client.endpoint->Release();
}

// This process ends a connection while a call's frame is being sent on it, as a deadline's end
// may come: the send fails, and the call returns at once instead of waiting for its frame to
// leave a queue that nobody sends any more.
TEST_F(CrossProcess, ACallWhoseConnectionEndsWhileItIsSentReturns) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    orucom::testing::EndDuringNextSend();
    // Shared with the caller, which outlives the test if the call never returns.
    const auto returned = std::make_shared<testsupport::Signal>();
    const auto hr = std::make_shared<std::atomic<HRESULT>>(S_OK);
    std::thread caller([returned, hr, stream = client.stream] {
        *hr = WriteText(stream, "count?");
        returned->Notify();
    });
    const bool ended = returned->Wait();
    if (!ended) {
        caller.detach();
        FAIL() << "the call waits for a frame that is never sent";
    }
    caller.join();
    EXPECT_EQ(hr->load(), RPC_E_DISCONNECTED);
    EXPECT_TRUE(LogCapture::Instance().WaitFor("ended: closed by this process", std::chrono::seconds(10)));
    ASSERT_TRUE(child_.ReadUntil("CLIENT_GONE", rest_));
    EXPECT_TRUE(client.endpoint->WaitCount(1));
    client.ReleaseAll();
    client.endpoint->Release();
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
}

TEST_F(CrossProcess, ServerKilledDuringLongCalls) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    // Calls that block in the server take a thread each there; none keeps the next one waiting.
    constexpr int kBlocked = 8;
    HRESULT blocked[kBlocked];
    std::vector<std::thread> callers;
    for (int i = 0; i < kBlocked; ++i) {
        blocked[i] = S_OK;
        callers.emplace_back([&, i] { blocked[i] = WriteText(client.stream, "block"); });
    }
    std::string line;
    for (int i = 0; i < kBlocked; ++i) ASSERT_TRUE(child_.ReadUntil("BLOCKED", line));
    EXPECT_EQ(CountOnceSettled(client, 3), "count 3");
    child_.Kill(SIGKILL);
    for (std::thread& caller : callers) caller.join();
    for (HRESULT hr : blocked) EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_TRUE(client.endpoint->WaitCount(1));
    client.ReleaseAll();
    client.endpoint->Release();
}

// A proxy handed to the peer over another connection is served through this process: the peer's
// calls on it come back here and go on to the object it stands for.
TEST_F(CrossProcess, ProxyPassedOverAnotherConnectionIsForwarded) {
    ASSERT_TRUE(StartServer());
    ClientSide first;
    ASSERT_TRUE(first.Connect(clsid_));
    EXPECT_EQ(Next(first.endpoint), "hello");
    // A second connection to the same server, and a second endpoint there.
    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(clsid_, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IConnectionPoint* secondPoint = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IConnectionPoint, reinterpret_cast<void**>(&secondPoint)), S_OK);
    factory->Release();
    // The second endpoint's sink is our proxy of the first: its greeting goes to the first
    // endpoint, which echoes it to us.
    DWORD cookie = 0;
    ASSERT_EQ(secondPoint->Advise(first.stream, &cookie), S_OK);
    EXPECT_EQ(Next(first.endpoint), "hello");
    EXPECT_EQ(secondPoint->Unadvise(cookie), S_OK);
    secondPoint->Release();
    // The second endpoint's QueryInterface on its sink came through here to the first endpoint;
    // the reference it handed our stream proxy stays with that proxy until the proxy goes.
    EXPECT_EQ(CountOnceSettled(first, 4), "count 4");
    first.ReleaseAll();
    std::string line;
    ASSERT_TRUE(child_.ReadUntil("REVOKED", line));
    EXPECT_EQ(child_.ExitCode(), 0);
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    EXPECT_TRUE(first.endpoint->WaitCount(1));
    first.endpoint->Release();
}

// The same session in one process: the class object and every interface are the objects
// themselves, with the same counts.
// A host object whose class has no type information crosses as any other: passed to a proxy as
// the session's sink it is served, and it is told apart from our proxies without asking.
TEST_F(CrossProcess, ASinkWhoseClassHasNoRttiIsAdvisedAndServed) {
    ASSERT_TRUE(StartServer());
    NoRttiSink sink;
    EXPECT_EQ(CoDisconnectProxy(&sink), S_FALSE);
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_, false, &sink));
    client.endpoint->Release();
    ASSERT_EQ(WriteText(client.stream, "ping"), S_OK);
    EXPECT_TRUE(testsupport::WaitFor([&] {
        const std::vector<std::string> data = sink.Data();
        return std::find(data.begin(), data.end(), "ping") != data.end();
    }));
    client.ReleaseAll();
    // The server lets its proxy of the sink go once the client has gone.
    ASSERT_TRUE(child_.ReadUntil("CLIENT_GONE", rest_));
    EXPECT_TRUE(testsupport::WaitFor([&] { return sink.refs.load() == 1; })) << sink.refs.load();
}

TEST_F(CrossProcess, SameSessionInOneProcessIsDirect) {
    TestFactory* factory = new TestFactory;
    factory->OnMade(ServeEndpoint);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_, true));
    EXPECT_EQ(client.factory, static_cast<IClassFactory*>(factory));
    TestEndpoint* es = factory->First();
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(client.stream, static_cast<ISequentialStream*>(es));
    EXPECT_EQ(client.endpoint->Count(), 2u);
    EXPECT_EQ(Next(client.endpoint), "hello");
    ASSERT_EQ(WriteText(client.stream, "count?"), S_OK);
    EXPECT_EQ(Next(client.endpoint), "count 3");
    EXPECT_EQ(client.point->Unadvise(kCookie), S_OK);
    EXPECT_EQ(client.endpoint->Count(), 1u);
    client.ReleaseAll();
    EXPECT_EQ(es->Count(), 2u);
    EXPECT_EQ(orucom::testing::LiveConnections(), 0u);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    factory->DropAll();
    EXPECT_EQ(factory->Count(), 1u);
    factory->Release();
    client.endpoint->Release();
}

TEST_F(CrossProcess, WriteOfSeveralHundredMiBArrivesWhole) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    std::vector<unsigned char> big(256u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = BigByte(i);
    ULONG written = 0;
    ASSERT_EQ(client.stream->Write(big.data(), static_cast<ULONG>(big.size()), &written), S_OK);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(Next(client.endpoint), "big " + std::to_string(big.size()) + " ok");
    client.ReleaseAll();
    client.endpoint->Release();
}

// A large body leaves its pages for the next one, which may be smaller: writes of falling sizes
// from several threads at once, so that other frames queue right behind each body.
TEST_F(CrossProcess, WritesOfMixedSizesFromSeveralThreadsArriveWhole) {
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    EXPECT_EQ(Next(client.endpoint), "hello");
    const size_t sizes[] = {1u << 20, 100000, 16};
    const int threads = 3, rounds = 40;
    std::atomic<int> failures(0);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                for (size_t size : sizes) {
                    const std::vector<unsigned char> message = Pattern(static_cast<uint32_t>(size), size);
                    ULONG written = 0;
                    if (client.stream->Write(message.data(), static_cast<ULONG>(size), &written) != S_OK ||
                        written != size)
                        ++failures;
                }
            }
        });
    }
    // Each write is echoed inside it; the echoes are checked while the writers go on.
    int good = 0;
    for (int i = 0; i < threads * rounds * 3; ++i) {
        std::vector<unsigned char> echo;
        if (!client.endpoint->NextWrite(echo)) break;
        if (echo == Pattern(static_cast<uint32_t>(echo.size()), echo.size())) ++good;
    }
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(good, threads * rounds * 3);
    client.ReleaseAll();
    client.endpoint->Release();
}

TEST_F(CrossProcess, ServerKilledDuringALargeWrite) {
    // With SIGPIPE at its default a send into the dead peer would end this process.
    struct sigaction action {};
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    ASSERT_EQ(action.sa_handler, SIG_DFL);
    ASSERT_TRUE(StartServer());
    ClientSide client;
    ASSERT_TRUE(client.Connect(clsid_));
    const std::vector<unsigned char> big(256u << 20, 0x42);
    std::atomic<bool> writing{false};
    HRESULT hr = S_OK;
    std::thread caller([&] {
        writing = true;
        ULONG written = 0;
        hr = client.stream->Write(big.data(), static_cast<ULONG>(big.size()), &written);
    });
    ASSERT_TRUE(testsupport::WaitFor([&] { return writing.load(); }));
    child_.Kill(SIGKILL);
    caller.join();
    EXPECT_EQ(hr, RPC_E_DISCONNECTED);
    EXPECT_TRUE(client.endpoint->WaitCount(1));
    client.ReleaseAll();
    client.endpoint->Release();
}

TEST_F(CrossProcess, ClientKilledReleasesWhatItHeld) {
    TestFactory* factory = new TestFactory;
    factory->OnMade(ServeEndpoint);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ASSERT_TRUE(child_.StartSelf("DISABLED_Child.Client", {kClsidVar + ClsidText(clsid_)}));
    std::string line;
    ASSERT_TRUE(child_.ReadUntil("CONNECTED", line));
    TestEndpoint* es = factory->First();
    ASSERT_NE(es, nullptr);
    // Ours, the session's, and the client's stream and connection point, once the client's
    // releases of what it took on its way have run here.
    EXPECT_TRUE(es->WaitCount(4)) << es->Count();
    child_.Kill(SIGKILL);
    child_.Wait();
    EXPECT_TRUE(es->WaitCount(2));
    EXPECT_EQ(es->WriteToPeer("x", 1), RPC_E_DISCONNECTED);
    factory->DropAll();
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory->Count() == 1u; }));
    factory->Release();
}

// A call held in the server does not stop other calls on its connection, nor the server's own
// calls back into the client; when the client dies meanwhile, the held call learns it from
// CoTestCancel, and everything the client held goes, the references its call pinned as soon as
// that call returns. Outside an incoming call CoTestCancel answers E_UNEXPECTED.
TEST_F(CrossProcess, ClientKilledDuringAHeldCallIsToldAndReleasesWhatItHeld) {
    TestFactory* factory = new TestFactory;
    factory->OnMade(ServeEndpoint);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ASSERT_TRUE(child_.StartSelf("DISABLED_Child.HoldingClient", {kClsidVar + ClsidText(clsid_)}));
    std::string served;
    ASSERT_TRUE(child_.ReadUntil("SERVED ", served));
    // The session's reference and the client's stream and connection point: the held call
    // takes none of its own.
    EXPECT_EQ(served, "count 3");
    TestEndpoint* es = factory->First();
    ASSERT_NE(es, nullptr);
    EXPECT_EQ(CoTestCancel(), E_UNEXPECTED);
    child_.Kill(SIGKILL);
    child_.Wait();
    EXPECT_TRUE(HoldsReleased().Wait());
    EXPECT_TRUE(es->WaitCount(2));
    factory->DropAll();
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory->Count() == 1u; }));
    factory->Release();
}

// Each server endpoint lets its peer go as soon as the client starts letting go of it, as a
// session does; its release then often meets a client that has gone. The client's last
// releases still buffered then are no bad frames.
TEST_F(CrossProcess, ManyWellBehavedClientsEndingAtOnceLogNoBadFrame) {
    constexpr int kSessions = 64;
    TestFactory* factory = new TestFactory;
    factory->OnMade([](TestEndpoint& endpoint) {
        ServeEndpoint(endpoint);
        endpoint.OnRelease([](TestEndpoint& self, ULONG) { self.Unadvise(kCookie); });
    });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ASSERT_TRUE(child_.StartSelf("DISABLED_Child.ManySessionsEndingAtOnce",
                                 {kClsidVar + ClsidText(clsid_), "ORUCOM_TEST_SESSIONS=" + std::to_string(kSessions)}));
    std::string line;
    ASSERT_TRUE(child_.ReadUntil("CONNECTED", line));
    EXPECT_EQ(child_.ExitCode(), 0);
    const std::vector<TestEndpoint*> made = factory->Made(kSessions);
    ASSERT_EQ(made.size(), static_cast<size_t>(kSessions));
    // Ours and the session's are left on each.
    for (TestEndpoint* es : made) EXPECT_TRUE(es->WaitCount(2));
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    EXPECT_FALSE(LogCapture::Instance().WaitFor("bad frame", std::chrono::milliseconds(500)));
    factory->DropAll();
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory->Count() == 1u; }));
    factory->Release();
}

TEST_F(CrossProcess, HostExitingWithLiveObjectsExitsCleanly) {
    TestFactory* factory = new TestFactory;
    factory->OnMade(ServeEndpoint);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ASSERT_TRUE(child_.StartSelf("DISABLED_Child.ExitWithLiveObjects", {kClsidVar + ClsidText(clsid_)}));
    std::string rest;
    ASSERT_TRUE(child_.ReadUntil("HOLDING ", rest));
    EXPECT_EQ(rest, "count 3");
    EXPECT_EQ(child_.ExitCode(), 0);
    TestEndpoint* es = factory->First();
    ASSERT_NE(es, nullptr);
    EXPECT_TRUE(es->WaitCount(2));
    factory->DropAll();
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    factory->Release();
}

// Two processes calling each other's stream over the one connection the client opened: that many
// writer threads on each side, each Write of size bytes; a run lasts until `writes` Writes went
// each way.
struct FloodCase {
    const char* name;
    int threads;
    size_t size;
    uint64_t writes;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

const FloodCase kFloods[] = {
    {"33ThreadsOf4KiB", 33, 4u << 10, 12000},
    {"64ThreadsOf4KiB", 64, 4u << 10, 12000},
    {"64ThreadsOf64KiB", 64, 64u << 10, 6000},
    {"64ThreadsOf256KiB", 64, 256u << 10, 1600},
    {"33ThreadsOf1MiB", 33, 1u << 20, 400},
    {"48ThreadsOf1MiB", 48, 1u << 20, 400},
};

class CrossProcessFlood : public CrossProcess, public ::testing::WithParamInterface<FloodCase> {};

// Each side writes into the other's stream from many threads at once, as fast as it can: each
// keeps reading while its own large calls wait to be sent, so both go on throughout, every
// message arrives whole and in its thread's order, and nothing is cut off or broken.
TEST_P(CrossProcessFlood, BothSidesGoOnThroughoutAndEveryByteArrives) {
    const FloodCase& c = GetParam();
    LogCapture::Instance().Clear();
    FloodCheck check(c.size, c.threads);
    TestFactory* factory = new TestFactory;
    factory->OnMade([&check](TestEndpoint& endpoint) {
        endpoint.KeepNoWrites();
        endpoint.OnWrite([&check](TestEndpoint&, const unsigned char* data, ULONG length) { return check.Take(data, length); });
    });
    TestEndpoint* es = ServeChildSession(factory, "DISABLED_Child.Flooder", c.threads, c.size);
    ASSERT_NE(es, nullptr);
    std::string line;

    const auto start = std::chrono::steady_clock::now();
    Flooders flooders(c.threads, check, [es](const std::vector<unsigned char>& m) {
        return es->WriteToPeer(m.data(), static_cast<ULONG>(m.size()));
    });
    // In steps, each of which both directions must pass.
    constexpr int kSteps = 8;
    bool stalled = false;
    for (int step = 1; step <= kSteps && !stalled; ++step) {
        const uint64_t wanted = c.writes * step / kSteps;
        stalled = !testsupport::WaitFor([&] { return flooders.Done() >= wanted && check.Taken() >= wanted; });
        EXPECT_FALSE(stalled) << "step " << step << " of " << kSteps << ": " << flooders.Done() << " writes to the child, "
                              << check.Taken() << " from it, " << wanted << " wanted each way";
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t toChild = flooders.Done(), fromChild = check.Taken();
    std::printf("[ flood    ] %d threads x %zu KiB each way: %.0f writes/s to the child, %.0f from it (%.2f s)\n",
                c.threads, c.size >> 10, toChild / seconds, fromChild / seconds, seconds);
    // Stuck calls fail once the child is gone.
    if (stalled) child_.Kill(SIGKILL);
    flooders.Stop();
    if (!stalled) {
        EXPECT_EQ(flooders.Failed(), 0u);
        EXPECT_EQ(check.Faults(), 0u);
        // The child stops, says how its side went, ends its session and exits.
        EXPECT_EQ(es->WriteToPeer("stop", 4), S_OK);
        EXPECT_TRUE(child_.ReadUntil("STOPPED ", line));
        EXPECT_EQ(line, "faults 0, failed 0");
        EXPECT_EQ(TroubleLogged(), "");
        EXPECT_TRUE(child_.ReadUntil("DONE ", line));
        EXPECT_EQ(line, "unadvise 0");
        EXPECT_TRUE(child_.WaitExit(testsupport::kDefaultDeadline));
        EXPECT_EQ(child_.ExitCode(), 0);
        // Ours and the session's are left.
        EXPECT_TRUE(es->WaitCount(2)) << es->Count();
        EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
        // The child's close may come while the last call it made here still finishes after its
        // reply, even before this thread read its STOPPED line: a close after its last release,
        // which is no trouble and logs nothing.
        EXPECT_EQ(TroubleLogged(), "");
    }
    StopServing(factory);
}

INSTANTIATE_TEST_SUITE_P(Writes, CrossProcessFlood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& param) { return std::string(param.param.name); });

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A client process whose threads each read the server's stream, one Read at a time each, taking
// every answer: that many threads, each Read of size bytes, the client stopped for a while in
// the middle of the run or not.
struct ReadersCase {
    const char* name;
    int threads;
    size_t size;
    bool stopped;
    bool plainOnly;  // its memory is more than a sanitizer build should take beside the others
};

void PrintTo(const ReadersCase& c, std::ostream* os) { *os << c.name; }

const ReadersCase kReaders[] = {
    {"64ThreadsOf1MiB", 64, 1u << 20, false, false},
    {"64ThreadsOf1MiBStopped", 64, 1u << 20, true, false},
    {"128ThreadsOf1MiB", 128, 1u << 20, false, false},
    {"128ThreadsOf1MiBStopped", 128, 1u << 20, true, false},
    {"256ThreadsOf64KiB", 256, 64u << 10, false, false},
    {"256ThreadsOf64KiBStopped", 256, 64u << 10, true, false},
    {"256ThreadsOf1MiB", 256, 1u << 20, false, true},
    {"256ThreadsOf1MiBStopped", 256, 1u << 20, true, true},
};

class CrossProcessReaders : public CrossProcess, public ::testing::WithParamInterface<ReadersCase> {};

// However many of its threads wait for their answers at once, and whether it reads at full speed
// or is stopped for seconds, such a peer is never cut off: every thread goes on, every byte
// arrives, and nobody is blamed for answers left unread.
TEST_P(CrossProcessReaders, AreNeverCutOffAndEveryByteArrives) {
    const ReadersCase& c = GetParam();
    if (c.plainOnly && kSanitized) GTEST_SKIP() << "plain build only";
    LogCapture::Instance().Clear();
    TestFactory* factory = new TestFactory;
    factory->OnMade([](TestEndpoint& endpoint) { endpoint.AnswerReadsWhole(); });
    TestEndpoint* es = ServeChildSession(factory, "DISABLED_Child.Reader", c.threads, c.size);
    ASSERT_NE(es, nullptr);
    std::string line;

    // Every thread many times over, in steps that the reading must pass.
    const auto start = std::chrono::steady_clock::now();
    const size_t perStep = static_cast<size_t>(c.threads) * 2;
    auto passes = [&](size_t wanted) {
        return testsupport::WaitFor([&] { return es->ReadCount() >= wanted || !TroubleLogged().empty(); }) &&
               TroubleLogged().empty();
    };
    size_t wanted = perStep;
    ASSERT_TRUE(passes(wanted)) << es->ReadCount() << " Reads of " << wanted << "; " << TroubleLogged();
    if (c.stopped) {
        ASSERT_TRUE(child_.Stop());
        // Stopped with every thread in a Read: for some seconds nothing is taken, and nobody
        // may be cut off meanwhile.
        EXPECT_FALSE(LogCapture::Instance().WaitFor("leaves", std::chrono::seconds(3)));
        child_.Kill(SIGCONT);
    }
    // Some seconds in all, and a few steps at least.
    for (int step = 0; step < 3 || std::chrono::steady_clock::now() - start < std::chrono::seconds(2); ++step) {
        wanted = es->ReadCount() + perStep;
        ASSERT_TRUE(passes(wanted)) << "step " << step << ": " << es->ReadCount() << " Reads of " << wanted << "; "
                                    << TroubleLogged();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ readers  ] %d threads x %d KiB%s: %.0f reads/s (%.2f s)\n", c.threads, (int)(c.size >> 10),
                c.stopped ? ", stopped 3 s" : "", es->ReadCount() / seconds, seconds);

    EXPECT_EQ(es->WriteToPeer("stop", 4), S_OK);
    ASSERT_TRUE(child_.ReadUntil("STOPPED ", line));
    EXPECT_EQ(line.substr(0, 18), "faults 0, failed 0");
    EXPECT_NE(line.find("fewest "), std::string::npos);
    EXPECT_NE(line.substr(line.find("fewest ")), "fewest 0") << "a thread never got an answer";
    EXPECT_TRUE(child_.ReadUntil("DONE ", line));
    EXPECT_EQ(line, "unadvise 0");
    EXPECT_TRUE(child_.WaitExit(testsupport::kDefaultDeadline));
    EXPECT_EQ(child_.ExitCode(), 0);
    EXPECT_EQ(TroubleLogged(), "");
    StopServing(factory);
}

INSTANTIATE_TEST_SUITE_P(Reads, CrossProcessReaders, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<ReadersCase>& param) { return std::string(param.param.name); });

// Holds call threads of this process in jobs that wait for the holder's release (or its end).
class CallThreadHolder {
public:
    CallThreadHolder() = default;
    CallThreadHolder(const CallThreadHolder&) = delete;
    CallThreadHolder& operator=(const CallThreadHolder&) = delete;
    ~CallThreadHolder() { Release(); }
    void Hold() {
        // Shared with the jobs, which may still be returning from their wait as the holder goes.
        orucom::testing::PostToCallThreads([busy = busy_, gate = gate_] {
            busy->Notify();
            gate->Wait(std::chrono::seconds(120));
        });
        ++held_;
    }
    // Holds at least that many threads, and every other one, once each has come back from what
    // it did (threads that others hold counted in): the next job needs a new thread.
    bool HoldEvery(int least, int others = 0) {
        while (held_ < least) Hold();
        return testsupport::WaitFor([&] {
            while (orucom::testing::IdleCallThreads() > 0) Hold();
            return Running() && orucom::testing::CallThreads() == static_cast<size_t>(held_ + others);
        });
    }
    // Every job it posted is running.
    bool Running() { return busy_->WaitCount(held_, std::chrono::milliseconds(0)); }
    void Release() { gate_->Notify(); }
    int Held() const { return held_; }

private:
    const std::shared_ptr<testsupport::Signal> busy_ = std::make_shared<testsupport::Signal>();
    const std::shared_ptr<testsupport::Signal> gate_ = std::make_shared<testsupport::Signal>();
    int held_ = 0;
};

// A server whose call threads cannot start for a while: with none running yet (its first
// client's handshake) or with every one it has busy in a job that blocks. What waits for a
// thread runs once one can start, and the client is served all the same.
struct NoThreadCase {
    const char* name;
    int blocked;  // call threads held by a blocking job for the whole test, at least
};

void PrintTo(const NoThreadCase& c, std::ostream* os) { *os << c.name; }

const NoThreadCase kNoThreads[] = {
    {"WithNoCallThreadYet", 0},
    {"WithEveryCallThreadBusy", 4},
};

class CallThreadsNotStarting : public CrossProcess, public ::testing::WithParamInterface<NoThreadCase> {
protected:
    // Whatever a test leaves set, the next starts succeed again.
    void TearDown() override { orucom::testing::FailCallThreadStarts(0); }
    // Serves the test's class and connects a PingingClient child; the server endpoint of its
    // session, or null.
    TestEndpoint* ServePingingClient(TestFactory* factory) {
        if (CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_) != S_OK)
            return nullptr;
        std::string line;
        if (!child_.StartSelf("DISABLED_Child.PingingClient", {kClsidVar + ClsidText(clsid_)}) ||
            !child_.ReadUntil("CONNECTED", line))
            return nullptr;
        return factory->First();
    }
    // Kills the client; its connection ends, what it held goes, and the class is revoked.
    void EndClient(TestFactory* factory) {
        child_.Kill(SIGKILL);
        EXPECT_TRUE(child_.WaitExit(testsupport::kDefaultDeadline));
        EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
        StopServing(factory);
    }
    size_t OutagesLogged() { return LogCapture::Instance().LinesWith("could not start a call thread").size(); }
};

TEST_P(CallThreadsNotStarting, LeaveNoCallWaitingForGood) {
    const NoThreadCase& c = GetParam();
    constexpr size_t kFailures = 4;
    LogCapture::Instance().Clear();
    TestFactory* factory = new TestFactory;
    // In a process of its own, as each test runs under ctest, no call thread has started yet and
    // the handshake needs them; run after other tests, the case holds the threads they left.
    if (c.blocked == 0 && orucom::testing::CallThreads() == 0) orucom::testing::FailCallThreadStarts(kFailures);
    TestEndpoint* es = ServePingingClient(factory);
    ASSERT_NE(es, nullptr) << "the handshake never ended";
    CallThreadHolder holder;
    // A thread that came free after the check may take the next job: then the round is tried
    // again.
    for (int round = 0; round < 20 && OutagesLogged() == 0; ++round) {
        ASSERT_TRUE(holder.HoldEvery(c.blocked)) << orucom::testing::IdleCallThreads() << " idle";
        orucom::testing::FailCallThreadStarts(kFailures);
        // The client's next Write needs a thread here to be read and run.
        EXPECT_EQ(es->WriteToPeer("go", 2), S_OK);
        std::string line;
        ASSERT_TRUE(child_.ReadUntil("PINGED", line)) << "the call never ran";
        orucom::testing::FailCallThreadStarts(0);
    }
    EXPECT_EQ(OutagesLogged(), 1u);
    EXPECT_TRUE(LogCapture::Instance().WaitFor("call threads start again"));
    holder.Release();
    EndClient(factory);
}

INSTANTIATE_TEST_SUITE_P(Starts, CallThreadsNotStarting, ::testing::ValuesIn(kNoThreads),
                         [](const ::testing::TestParamInfo<NoThreadCase>& param) { return std::string(param.param.name); });

// While no thread can start, a job taken by a thread that came free ends no outage: starts go
// on failing, and only a thread that starts again is logged as such.
TEST_F(CallThreadsNotStarting, AJobThatAThreadComingFreeTookIsNoRecovery) {
    LogCapture::Instance().Clear();
    TestFactory* factory = new TestFactory;
    ASSERT_NE(ServePingingClient(factory), nullptr);
    CallThreadHolder one, rest;
    one.Hold();
    ASSERT_TRUE(testsupport::WaitFor([&] { return one.Running(); }));
    ASSERT_TRUE(rest.HoldEvery(0, one.Held()));
    orucom::testing::FailCallThreadStarts(1000000);
    testsupport::Signal ran;
    orucom::testing::PostToCallThreads([&ran] { ran.Notify(); });
    ASSERT_TRUE(LogCapture::Instance().WaitFor("could not start a call thread"));
    one.Release();
    ASSERT_TRUE(ran.Wait());
    // Retries run meanwhile, every few hundred milliseconds at the most.
    EXPECT_FALSE(LogCapture::Instance().WaitFor("call threads start again", std::chrono::seconds(1)));
    orucom::testing::FailCallThreadStarts(0);
    // The thread that came free takes the first; the second needs a new one.
    rest.Hold();
    rest.Hold();
    EXPECT_TRUE(LogCapture::Instance().WaitFor("call threads start again"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return rest.Running(); }));
    EXPECT_EQ(OutagesLogged(), 1u);
    rest.Release();
    EndClient(factory);
}

}  // namespace
