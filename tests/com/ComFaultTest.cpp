// Regressions against a server of the test's own: a class object whose instance accepts the
// client's advise and then answers writes as the test chooses, or whose CreateInstance waits.
#include "ComTestSupport.hpp"

#include "ChildProcess.hpp"
#include "TransporterWatch.hpp"

#include <orutransport/DeferredRelease.hpp>

#include <cstdio>
#include <cstdlib>

using namespace comtest;
using namespace orucom;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

// Stream, container and connection point in one object, as a server endpoint is; keeps the
// advised sink until the test lets it go. Counted; never deleted by its references.
class FakeServerEndPoint final : public ISequentialStream, public IConnectionPointContainer, public IConnectionPoint {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
            *ppv = static_cast<ISequentialStream*>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else if (riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read) *read = 0;
        return S_FALSE;
    }
    HRESULT Write(const void*, ULONG, ULONG* written) override {
        ++writes;
        if (written) *written = 0;
        return writeResult;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_UNEXPECTED; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint** cp) override {
        *cp = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT GetConnectionInterface(IID*) override { return E_UNEXPECTED; }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_UNEXPECTED; }
    HRESULT Advise(IUnknown* offered, DWORD* cookie) override {
        offered->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&sink));
        *cookie = 77;
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override { return S_OK; }
    HRESULT EnumConnections(IEnumConnections**) override { return E_UNEXPECTED; }

    // The server goes away: the client learns it from its endpoint's count.
    void DropSink() {
        if (sink) sink->Release();
        sink = nullptr;
    }

    std::atomic<int> refs{0};
    std::atomic<int> writes{0};
    HRESULT writeResult = STG_E_CANTSAVE;
    ISequentialStream* sink = nullptr;
};

class FakeClassObject final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        entered.Notify();
        if (mayCreate) {
            mayCreate->Wait();
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return endpoint.QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return E_FAIL; }

    std::atomic<int> refs{1};
    FakeServerEndPoint endpoint;
    Gate* mayCreate = nullptr;  // set: CreateInstance waits for it, then refuses
    testsupport::Signal entered;
};

// Registers the object under a fresh GUID for the scope.
class Registration {
public:
    explicit Registration(IUnknown* object) : service(Guid::CreateUnique()) {
        Apartment apartment;
        EXPECT_EQ(S_OK, CoRegisterClassObject(service.GetGUID(), object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    }
    ~Registration() {
        Apartment apartment;
        CoRevokeClassObject(cookie);
    }
    const Guid service;

private:
    DWORD cookie = 0;
};

// A client transporter of its own beside the fake server, released and checked at the end.
class ComFakeServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        t = ComTransport::Create(1, 1);
        ASSERT_TRUE(t);
        watch.Watch(t);
        InstallLog(*t);
        events.Attach(*t);
    }
    // Everything the client took on the fake server it gave back.
    void TearDown() override {
        object.endpoint.DropSink();
        EXPECT_TRUE(watch.Release(t));
        EXPECT_EQ(0, object.endpoint.refs.load());
    }

    FakeClassObject object;
    Registration registration{&object};
    boost::shared_ptr<ComTransport> t;
    testsupport::TransporterWatch watch;
    Recorder events;
};

// A write that fails while the peer stays connected ends the session like a vanished peer does:
// the host sees the close, and later sends are refused instead of answered with success.
TEST_F(ComFakeServerTest, FailedWriteWhilePeerStaysConnectedClosesTheSession) {
    boost::shared_ptr<Session> s = t->ClientStart(registration.service);
    ASSERT_TRUE(s);
    ASSERT_EQ(TransportError_Success, s->SendMessage(Bytes("refused")));
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1)) << TransportLog::Dump();
    EXPECT_EQ(1, object.endpoint.writes.load());
    EXPECT_EQ(TransportError_NoSession, s->SendMessage(Bytes("later")));
    EXPECT_TRUE(WaitFor([&] { return t->GetSessionCount() == 0; }));
}

// The server drops its peer: the client endpoint's count falls to the session's own reference,
// which ends the client session.
TEST_F(ComFakeServerTest, ServerDroppingItsPeerEndsTheClientSession) {
    object.endpoint.writeResult = S_OK;
    boost::shared_ptr<Session> s = t->ClientStart(registration.service);
    ASSERT_TRUE(TransportLog::WaitCount("ComTransportEndPoint::PushInterfaceToPeer: success"));
    EXPECT_EQ(0, events.Count(TransportEvent_SessionClose));
    object.endpoint.DropSink();
    ASSERT_TRUE(events.WaitCount(TransportEvent_SessionClose, 1));
}

// The host lets go of the transporter while a connect turn holds it: the last reference goes on
// a COM pool thread, which must neither join its own pool nor leave anything touching the freed
// transporter.
TEST(ComFaultTest, LastReferenceReleasedOnAComPoolThread) {
    FakeClassObject object;
    Gate mayCreate;
    object.mayCreate = &mayCreate;
    Registration registration(&object);
    testsupport::TransporterWatch end;
    auto closed = std::make_shared<std::atomic<int>>(0);
    // Kept: closing it now would wait for the connect turn that the gate holds.
    boost::shared_ptr<Session> s;
    {
        boost::shared_ptr<ComTransport> t = ComTransport::Create(1, 2);
        ASSERT_TRUE(t);
        end.Watch(t);
        InstallLog(*t);
        t->AddListenerClose([closed](boost::shared_ptr<Session>) {
            ++*closed;
            return TransportError_Success;
        });
        s = t->ClientStart(registration.service);
        ASSERT_TRUE(s);
        ASSERT_TRUE(object.entered.Wait());
        t.reset();
    }
    mayCreate.Open();
    EXPECT_TRUE(end.WaitEnd());
    EXPECT_EQ(1, closed->load());
    EXPECT_TRUE(TransportLog::Contains("ComTransport: ComThreadpoolFini"));
}

// At exit: the release thread has ended, so a last reference dropped on a COM pool thread is
// destroyed right there, and the pool's join leaves that thread out. Nothing may run on the
// freed transporter afterwards: neither the rest of the turn nor the thread's fini hook. The
// child's connect turn holds the last reference until its atexit hook lets the turn end.
Gate* g_mayCreateAtExit = nullptr;

void EndTheTurnAtExit() {
    g_mayCreateAtExit->Open();
    const bool fini = TransportLog::WaitCount("ComTransport: ComThreadpoolFini", 1);
    std::printf("%s\n", fini ? "fini ran" : "no fini");
    std::fflush(stdout);
}

TEST(ComFaultChild, DISABLED_ReleaseInATurnAtExit) {
    if (testsupport::EnvValue("COM_TEST_CHILD") != "exit-in-turn") GTEST_SKIP() << "only run as a child";
    // Made before the hook below is registered, so exit destroys them after it ran.
    static Gate mayCreate;
    static FakeClassObject object;
    static Registration registration(&object);
    static boost::shared_ptr<Session> kept;  // closing it now would wait for the connect turn
    g_mayCreateAtExit = &mayCreate;
    object.mayCreate = &mayCreate;
    // The hook first, then the release thread: exit ends the release thread before the hook.
    std::atexit(&EndTheTurnAtExit);
    orutransport::DeferredRelease::Post([] {});
    orutransport::DeferredRelease::Drain();
    boost::shared_ptr<ComTransport> t = ComTransport::Create(1, 1);
    ASSERT_TRUE(t);
    InstallLog(*t);
    kept = t->ClientStart(registration.service);
    ASSERT_TRUE(object.entered.Wait());
    t.reset();
}

TEST(ComFaultTest, LastReferenceReleasedOnAComPoolThreadAtExitTouchesNothingFreed) {
    testsupport::ChildProcess child;
    ASSERT_TRUE(child.StartSelf("ComFaultChild.DISABLED_ReleaseInATurnAtExit", {"COM_TEST_CHILD=exit-in-turn"}));
    std::string rest;
    EXPECT_TRUE(child.ReadUntil("fini ran", rest));
    EXPECT_EQ(0, child.ExitCode());
}

}  // namespace
