// A call that another process waits on, ended from either side: the caller dies or disconnects,
// and the method that holds the call is woken by its cancel notice, without looking for it.
#include "ComTestObjects.hpp"
#include "RawPeer.hpp"
#include "TestHooks.hpp"

#include <ChildProcess.hpp>
#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace comtest;
using testsupport::ChildProcess;
using testsupport::EnvValue;
namespace wire = orucom::wire;

namespace {

constexpr const char* kClsidVar = "ORUCOM_TEST_CLSID=";

// The client's session, as CrossProcessTest's client makes it: a stream of the server's endpoint
// and the client's own endpoint advised as its sink.
struct Session {
    TestEndpoint* endpoint = new TestEndpoint;
    ISequentialStream* stream = nullptr;

    ::testing::AssertionResult Open(const GUID& clsid) {
        IClassFactory* factory = nullptr;
        if (CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                             reinterpret_cast<void**>(&factory)) != S_OK)
            return ::testing::AssertionFailure() << "CoGetClassObject";
        const HRESULT made = factory->CreateInstance(nullptr, IID_ISequentialStream, reinterpret_cast<void**>(&stream));
        factory->Release();
        if (made != S_OK) return ::testing::AssertionFailure() << "CreateInstance";
        IConnectionPointContainer* container = nullptr;
        IConnectionPoint* point = nullptr;
        if (stream->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)) != S_OK ||
            container->FindConnectionPoint(kReverseStream, &point) != S_OK)
            return ::testing::AssertionFailure() << "FindConnectionPoint";
        container->Release();
        DWORD cookie = 0;
        const HRESULT advised = point->Advise(static_cast<ISequentialStream*>(endpoint), &cookie);
        point->Release();
        return advised == S_OK ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "Advise";
    }
};

// How the caller of a held Write goes away.
enum class End { kKilled, kDisconnected };

struct EndCase {
    const char* name;
    End end;
};

const EndCase kEnds[] = {
    {"CallerKilled", End::kKilled},
    {"CallerDisconnects", End::kDisconnected},
};

// What a held Write saw, in the order it saw it.
struct Held {
    testsupport::Signal finished;  // it returned
    std::atomic<HRESULT> testedAfter{S_OK};      // CoTestCancel once woken
    std::atomic<HRESULT> registerAfter{S_OK};    // another notice once woken
    std::atomic<HRESULT> revoked{E_FAIL};
};

Held& TheHeld() {
    static Held* held = new Held;
    return *held;
}

// Writes "hold" on its session, then ends as the case says once the server holds the call.
TEST(DISABLED_CancelChild, Caller) {
    Apartment apartment;
    LogCapture::Install();
    Session session;
    ASSERT_TRUE(session.Open(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"))));
    HRESULT written = E_FAIL;
    std::thread writer([&] {
        ULONG count = 0;
        written = session.stream->Write("hold", 4, &count);
    });
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(session.endpoint->NextWrite(bytes));
    ASSERT_EQ(std::string(bytes.begin(), bytes.end()), "holding");
    Say("HOLDING");
    if (EnvValue("ORUCOM_TEST_END") != "disconnect") {
        writer.join();  // until killed
        return;
    }
    ASSERT_EQ(CoDisconnectProxy(session.stream), S_OK);
    writer.join();
    ULONG count = 0;
    const HRESULT later = session.stream->Write("x", 1, &count);
    Say("RETURNED " + Hex(written) + " " + Hex(later));
    session.stream->Release();
    session.endpoint->Release();
}

class Cancel : public ::testing::TestWithParam<EndCase> {
protected:
    void SetUp() override {
        LogCapture::Install();
        factory_ = new TestFactory;
        factory_->OnMade([](TestEndpoint& endpoint) {
            endpoint.OnWrite([](TestEndpoint& self, const unsigned char*, ULONG) -> HRESULT {
                Held& held = TheHeld();
                // On this stack: once revoked, the notice never touches it.
                testsupport::Signal woken;
                DWORD cookie = 0;
                if (CoRegisterCancelNotice([](void* signal) { static_cast<testsupport::Signal*>(signal)->Notify(); },
                                           &woken, &cookie) != S_OK)
                    return E_FAIL;
                // A caller killed right after it took this may not answer it: the wait goes on
                // all the same, and the notice is revoked on every path.
                self.WriteToPeer("holding", 7);
                // Waits for the notice, never looking at CoTestCancel meanwhile.
                if (woken.Wait()) {
                    held.testedAfter = CoTestCancel();
                    DWORD another = 0;
                    held.registerAfter = CoRegisterCancelNotice([](void*) {}, nullptr, &another);
                }
                held.revoked = CoRevokeCancelNotice(cookie);
                held.finished.Notify();
                return S_OK;
            });
        });
        ASSERT_EQ(CoRegisterClassObject(clsid_, factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    }
    void TearDown() override {
        factory_->DropAll();
        EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
        EXPECT_TRUE(testsupport::WaitFor([&] { return factory_->Count() == 1u; }));
        factory_->Release();
    }

    Apartment apartment_;
    GUID clsid_ = UniqueClsid();
    TestFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
    ChildProcess child_;
};

TEST_P(Cancel, HeldCallIsWokenByItsNoticeWhenItsCallerGoes) {
    Held& held = TheHeld();
    const bool disconnect = GetParam().end == End::kDisconnected;
    // Before the child starts: a disconnecting caller may end the held call before its line
    // is read here.
    const int finishedBefore = held.finished.Count();
    ASSERT_TRUE(child_.StartSelf("DISABLED_CancelChild.Caller",
                                 {kClsidVar + ClsidText(clsid_),
                                  std::string("ORUCOM_TEST_END=") + (disconnect ? "disconnect" : "stay")}));
    std::string rest;
    ASSERT_TRUE(child_.ReadUntil("HOLDING", rest));
    if (disconnect) {
        // The caller's waiting Write returns at once, and so does every later call of its proxy.
        ASSERT_TRUE(child_.ReadUntil("RETURNED ", rest));
        EXPECT_EQ(rest, Hex(RPC_E_DISCONNECTED) + " " + Hex(RPC_E_DISCONNECTED));
        EXPECT_EQ(child_.ExitCode(), 0);
    } else {
        child_.Kill(SIGKILL);
        child_.Wait();
    }
    ASSERT_TRUE(held.finished.WaitCount(finishedBefore + 1));
    EXPECT_EQ(held.testedAfter.load(), RPC_E_CALL_CANCELED);
    // Once the caller went, nothing more is registered; a notice that ran is revoked already.
    EXPECT_EQ(held.registerAfter.load(), RPC_E_CALL_CANCELED);
    EXPECT_EQ(held.revoked.load(), E_INVALIDARG);
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    // The caller's references went once the held call returned: the factory's and the
    // session's are left.
    EXPECT_TRUE(endpoint->WaitCount(2));
}

INSTANTIATE_TEST_SUITE_P(Ends, Cancel, ::testing::ValuesIn(kEnds),
                         [](const ::testing::TestParamInfo<EndCase>& param) { return std::string(param.param.name); });

// A notice may take a lock of its host, and the host may end a connection or register another
// notice while it holds that lock: neither waits for a notice that runs.
std::mutex& HostLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}
std::atomic<bool> g_noticeEntered{false};

// Serves "hold" (a Write that waits for its notice, which takes the host's lock) and "register"
// (a Write that registers a notice of its own under that lock once the other's notice runs).
// With ORUCOM_TEST_OTHER set, it is also a client of that class, and its main thread ends that
// connection under the lock once the notice runs.
TEST(DISABLED_CancelChild, LockingServer) {
    Apartment apartment;
    LogCapture::Install();
    TestFactory* factory = new TestFactory;
    factory->OnMade([](TestEndpoint& endpoint) {
        endpoint.OnWrite([](TestEndpoint& self, const unsigned char* data, ULONG length) -> HRESULT {
            const std::string text(reinterpret_cast<const char*>(data), length);
            DWORD cookie = 0;
            if (text == "hold") {
                testsupport::Signal woken;
                const HRESULT hr = CoRegisterCancelNotice(
                    [](void* signal) {
                        g_noticeEntered = true;
                        std::lock_guard<std::mutex> lock(HostLock());
                        static_cast<testsupport::Signal*>(signal)->Notify();
                    },
                    &woken, &cookie);
                if (hr != S_OK) return hr;
                self.WriteToPeer("holding", 7);
                woken.Wait();
                CoRevokeCancelNotice(cookie);
                return S_FALSE;
            }
            std::lock_guard<std::mutex> lock(HostLock());
            Say("LOCKED");
            testsupport::WaitFor([] { return g_noticeEntered.load(); });
            const HRESULT hr = CoRegisterCancelNotice([](void*) {}, nullptr, &cookie);
            Say("REGISTERED " + Hex(hr));
            return S_FALSE;  // a notice left registered goes with the call
        });
    });
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID")), factory, CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    const std::string other = EnvValue("ORUCOM_TEST_OTHER");
    Session client;
    if (!other.empty()) {
        ASSERT_TRUE(client.Open(ClsidFromText(other)));
    }
    Say("READY");
    if (!other.empty()) {
        std::lock_guard<std::mutex> lock(HostLock());
        ASSERT_TRUE(testsupport::WaitFor([] { return g_noticeEntered.load(); }));
        EXPECT_EQ(CoDisconnectProxy(client.stream), S_OK);
        Say("DISCONNECTED");
    }
    testsupport::Signal().Wait(std::chrono::seconds(120));  // until killed
}

// What the host does under the lock while the notice of a call whose caller went waits for it.
struct LockCase {
    const char* name;
    bool endsAConnection;  // else a second call registers a notice
    const char* done;      // the child's line once that returned
};

const LockCase kLockCases[] = {
    {"EndsAConnection", true, "DISCONNECTED"},
    {"RegistersANotice", false, "REGISTERED " /* S_OK */},
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class CancelLocks : public ::testing::TestWithParam<LockCase> {};

TEST_P(CancelLocks, UnderALockThatARunningNoticeTakesNothingWaitsForIt) {
    const LockCase& c = GetParam();
    Apartment apartment;
    LogCapture::Install();
    const GUID theirs = UniqueClsid(), ours = UniqueClsid();
    TestFactory* factory = new TestFactory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(ours, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    std::vector<std::string> env{kClsidVar + ClsidText(theirs)};
    if (c.endsAConnection) env.push_back("ORUCOM_TEST_OTHER=" + ClsidText(ours));
    ChildProcess child;
    ASSERT_TRUE(child.StartSelf("DISABLED_CancelChild.LockingServer", env));
    std::string rest;
    ASSERT_TRUE(child.ReadUntil("READY", rest));
    Session held, locking;
    ASSERT_TRUE(held.Open(theirs));
    std::thread holder([&] {
        ULONG count = 0;
        held.stream->Write("hold", 4, &count);
    });
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(held.endpoint->NextWrite(bytes));
    std::thread registerer;
    if (!c.endsAConnection) {
        ASSERT_TRUE(locking.Open(theirs));
        registerer = std::thread([&] {
            ULONG count = 0;
            locking.stream->Write("register", 8, &count);
        });
        ASSERT_TRUE(child.ReadUntil("LOCKED", rest));
    }
    // The held call's caller goes: its notice runs in the child and waits for the lock.
    EXPECT_EQ(CoDisconnectProxy(held.stream), S_OK);
    holder.join();
    EXPECT_TRUE(child.ReadUntil(c.done, rest)) << "what the child does under its lock waits for the notice";
    if (!c.endsAConnection) {
        EXPECT_EQ(rest, Hex(S_OK));
    }
    child.Kill(SIGKILL);
    child.Wait();
    if (registerer.joinable()) registerer.join();
    for (Session* session : {&held, &locking}) {
        if (session->stream) session->stream->Release();
        session->endpoint->Release();
    }
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    factory->DropAll();
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    factory->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, CancelLocks, ::testing::ValuesIn(kLockCases),
                         [](const ::testing::TestParamInfo<LockCase>& param) { return std::string(param.param.name); });

// A method that returns with its notice still registered: the notice goes before anything
// else runs on the method's thread, here the host's Release of a reference that the caller gave
// back while the method ran. Its context may live on the method's stack.
TEST(CancelCalls, ANoticeLeftRegisteredGoesWhenItsMethodReturns) {
    Apartment apartment;
    LogCapture::Install();
    struct State {
        testsupport::Signal letGo, released;
        std::atomic<bool> returned{false};
        std::atomic<size_t> atRelease{0};
    };
    // Shared with the endpoint, which may outlive the test.
    const auto state = std::make_shared<State>();
    const GUID clsid = UniqueClsid();
    TestFactory* factory = new TestFactory;
    factory->OnMade([state](TestEndpoint& endpoint) {
        endpoint.KeepNoWrites();
        endpoint.OnWrite([state](TestEndpoint&, const unsigned char*, ULONG) -> HRESULT {
            DWORD cookie = 0;
            if (CoRegisterCancelNotice([](void*) {}, nullptr, &cookie) != S_OK) return E_FAIL;
            state->letGo.Wait();
            state->returned = true;
            return S_OK;
        });
        endpoint.OnRelease([state](TestEndpoint&, ULONG) {
            if (!state->returned.exchange(false)) return;
            state->atRelease = orucom::testing::CancelNoticesRegistered();
            state->released.Notify();
        });
    });
    DWORD registration = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &registration), S_OK);
    const size_t before = orucom::testing::CancelNoticesRegistered();
    {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(clsid));
        const uint64_t classObject = peer.RequestClassObject(clsid);
        ASSERT_NE(classObject, 0u);
        const uint64_t stream = peer.CreateInstance(classObject, IID_ISequentialStream);
        ASSERT_NE(stream, 0u);
        const wire::Header call{wire::kCall, wire::kStream, wire::kWrite, wire::kFlagOutGiven, 100, stream, 0, 1};
        ASSERT_TRUE(peer.SendFrame(call, "x", 1));
        // Its one reference goes back while the Write runs, and is let go once it returned; the
        // answer to a request behind it tells that it was read.
        ASSERT_TRUE(peer.SendFrame(wire::Header{wire::kRelease, 0, 0, 0, 0, stream, 1, 0}));
        ASSERT_NE(peer.RequestClassObject(clsid), 0u);
        state->letGo.Notify();
        ASSERT_TRUE(state->released.Wait());
        EXPECT_EQ(state->atRelease.load(), before) << "the notice outlived its method";
        wire::Header reply{};
        std::vector<unsigned char> out;
        EXPECT_TRUE(peer.ReadReply(reply, out));
        EXPECT_EQ(reply.callId, 100u);
    }
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::LiveConnections() == 0; }));
    EXPECT_EQ(orucom::testing::CancelNoticesRegistered(), before);
    factory->DropAll();
    EXPECT_EQ(CoRevokeClassObject(registration), S_OK);
    factory->Release();
}

TEST(CancelCalls, OutsideACallFromAnotherProcess) {
    Apartment apartment;
    DWORD cookie = 7;
    EXPECT_EQ(CoRegisterCancelNotice([](void*) {}, nullptr, &cookie), E_UNEXPECTED);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(CoRegisterCancelNotice(nullptr, nullptr, &cookie), E_POINTER);
    EXPECT_EQ(CoRegisterCancelNotice([](void*) {}, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(CoRevokeCancelNotice(12345), E_INVALIDARG);
    EXPECT_EQ(CoDisconnectProxy(nullptr), E_POINTER);
    TestEndpoint* local = new TestEndpoint;
    EXPECT_EQ(CoDisconnectProxy(static_cast<ISequentialStream*>(local)), S_FALSE);
    local->Release();
}

}  // namespace
