/*
 * Drives one COM endpoint at a time through the calls a peer would make, with a fake container
 * standing behind the factory and a fake or hand-written sink as the peer. A peer calls Advise,
 * the factory passes the new endpoint to the container's onCreate, and on acceptance Write carries
 * bytes to the container while Send carries bytes to the sink. Reference counts on sink, endpoint
 * and factory, the container's count of reported ends and the process-wide log are the evidence
 * the checks read. The last endpoint test uses a registered class object and two threads to hold
 * an unadvise at its deadline; the final test covers only the nesting of COM initialization.
 */
#include "ComTestSupport.hpp"
#include "NoRttiSink.hpp"

#include <thread>

using namespace comtest;
using namespace orucom;
using testsupport::TransportLog;
using testsupport::WaitFor;

namespace {

// The factory is held by raw pointer because it counts its own references: it starts with one,
// which belongs to the container. An endpoint must be released down to zero within its test, as it
// holds a reference on the factory too.
class ComEndPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared by the whole process, so without this a Contains check could be met by
        // a line from an earlier test, and a check that a line is absent could fail for the same
        // reason.
        TransportLog::Clear();
        container = boost::make_shared<FakeContainer>();
        factory = new ComTransportEndPointFactory(container);
    }
    void TearDown() override {
        // Gives up the container's reference instead of deleting, since the factory may be kept
        // alive by other references.
        factory->ContainerRelease();
    }

    // A server endpoint advised with the test's sink, as a client's handshake leaves it.
    ComTransportEndPoint* Advised(orucom::ISequentialStream& sink) {
        // Plays the part of a session that keeps the endpoint: the added parent reference raises
        // the count from 1 to 2, and returning true accepts the session. Callers must therefore
        // undo both, with Disconnect(true) for the session's reference and the sink, and Release
        // for the creator's.
        container->onCreate = [](ComTransportEndPoint* ep) {
            ep->AddParentRef();
            return true;
        };
        ComTransportEndPoint* ep = factory->CreateEndPoint(7, false);
        DWORD cookie = 0;
        EXPECT_EQ(S_OK, ep->Advise(&sink, &cookie));
        EXPECT_EQ(ComTransportEndPoint::kAdviseCookie, cookie);
        return ep;
    }

    boost::shared_ptr<FakeContainer> container;
    ComTransportEndPointFactory* factory = nullptr;
};

TEST_F(ComEndPointTest, QueryInterfaceSharesOneIdentityAndOneCount) {
    ComTransportEndPoint* ep = factory->CreateEndPoint(1, false);
    void* unknown = nullptr;
    void* stream = nullptr;
    void* container_ = nullptr;
    void* point = nullptr;
    ASSERT_EQ(S_OK, ep->QueryInterface(IID_IUnknown, &unknown));
    ASSERT_EQ(S_OK, ep->QueryInterface(IID_ISequentialStream, &stream));
    ASSERT_EQ(S_OK, ep->QueryInterface(IID_IConnectionPointContainer, &container_));
    ASSERT_EQ(S_OK, ep->QueryInterface(IID_IConnectionPoint, &point));
    // COM identity: asking for IUnknown gives a single address for an object, here the one of its
    // stream interface. The two void pointers are compared as they are, so no cast hides a
    // difference.
    EXPECT_EQ(unknown, stream);
    // One reference from creation and one for each of the four successful queries.
    EXPECT_EQ(5u, ep->GetRefCount());
    // AddRef through the other interfaces raises the same count.
    EXPECT_EQ(6u, static_cast<IConnectionPoint*>(point)->AddRef());
    EXPECT_EQ(7u, static_cast<IConnectionPointContainer*>(container_)->AddRef());

    EXPECT_EQ(E_POINTER, ep->QueryInterface(IID_IUnknown, nullptr));
    // Starts as a non-null value so that the check below proves the refused query wrote null. The
    // count staying at 7 shows that a refusal takes no reference.
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, ep->QueryInterface(IID_IClassFactory, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(7u, ep->GetRefCount());
    EXPECT_TRUE(TransportLog::Contains("ComTransportEndPoint::QueryInterface ("));
    for (int i = 0; i < 7; ++i) ep->Release();
    EXPECT_EQ(0u, factory->GetEndPointCount());
}

TEST_F(ComEndPointTest, FixedAnswersAndNullPointers) {
    ComTransportEndPoint* ep = factory->CreateEndPoint(1, false);
    unsigned char buffer[4] = {9, 9, 9, 9};
    ULONG read = 5;
    // Data arrives only by Write, so Read reports zero bytes and leaves the buffer as it was: the
    // 9 is still there. A null count pointer is accepted.
    EXPECT_EQ(S_FALSE, ep->Read(buffer, sizeof buffer, &read));
    EXPECT_EQ(0u, read);
    EXPECT_EQ(9, buffer[0]);
    EXPECT_EQ(S_FALSE, ep->Read(buffer, sizeof buffer, nullptr));

    EXPECT_EQ(E_UNEXPECTED, ep->EnumConnectionPoints(nullptr));
    EXPECT_EQ(E_UNEXPECTED, ep->EnumConnections(nullptr));
    IEnumConnections* e = reinterpret_cast<IEnumConnections*>(1);
    // Even a refused enumeration clears the caller's pointer, so the caller cannot go on to use
    // the stale value 1.
    EXPECT_EQ(E_UNEXPECTED, ep->EnumConnections(&e));
    EXPECT_EQ(nullptr, e);

    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(CONNECT_E_NOCONNECTION, ep->FindConnectionPoint(IID_ISequentialStream, &cp));
    EXPECT_EQ(nullptr, cp);
    EXPECT_EQ(E_POINTER, ep->FindConnectionPoint(GUID_CONNECTION_POINT_REVERSE_STREAM.GetGUID(), nullptr));
    // The reverse stream is the one connection point asked for here that is found, and it is the
    // endpoint itself under another interface. The pointer comes with a reference, hence the
    // Release below; without that one and the one on the container pointer, the count check at the
    // end would not see 1.
    ASSERT_EQ(S_OK, ep->FindConnectionPoint(GUID_CONNECTION_POINT_REVERSE_STREAM.GetGUID(), &cp));
    EXPECT_EQ(static_cast<IConnectionPoint*>(ep), cp);
    cp->Release();

    IID iid{};
    EXPECT_EQ(E_POINTER, ep->GetConnectionInterface(nullptr));
    EXPECT_EQ(S_OK, ep->GetConnectionInterface(&iid));
    EXPECT_TRUE(iid == IID_ISequentialStream);
    IConnectionPointContainer* cpc = nullptr;
    EXPECT_EQ(E_POINTER, ep->GetConnectionPointContainer(nullptr));
    ASSERT_EQ(S_OK, ep->GetConnectionPointContainer(&cpc));
    cpc->Release();

    DWORD cookie = 0;
    FakeStream sink;
    EXPECT_EQ(E_POINTER, ep->Advise(nullptr, &cookie));
    EXPECT_EQ(E_POINTER, ep->Advise(&sink, nullptr));
    // The refused Advise calls keep nothing: the sink still has its first reference and the
    // endpoint only its creator's.
    EXPECT_EQ(1, sink.refs.load());
    EXPECT_EQ(1u, ep->GetRefCount());
    ep->Release();
}

TEST_F(ComEndPointTest, WriteNeedsACompletedHandshake) {
    ComTransportEndPoint* ep = factory->CreateEndPoint(1, false);
    // Starts at 9 so that the zero afterwards shows a refused Write resets the count.
    ULONG written = 9;
    EXPECT_EQ(STG_E_CANTSAVE, ep->Write("ab", 2, &written));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(TransportLog::Contains("cannot write to parent when handshake is not complete"));
    EXPECT_TRUE(container->Received().empty());
    ep->Release();
}

TEST_F(ComEndPointTest, AdvisedEndPointForwardsWritesAndRefusesBadOnes) {
    FakeStream sink;
    ComTransportEndPoint* ep = Advised(sink);
    EXPECT_EQ(2, sink.refs.load());  // the peer's reference
    EXPECT_EQ(2u, ep->GetRefCount());

    ULONG written = 0;
    EXPECT_EQ(S_OK, ep->Write("hello", 5, &written));
    EXPECT_EQ(5u, written);
    // Zero bytes are a message of their own, not a call to be ignored: the container's list below
    // holds an empty string after "hello". Neither of the null-pointer calls nor the refused "no"
    // adds an entry.
    EXPECT_EQ(S_OK, ep->Write("", 0, &written));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(E_POINTER, ep->Write("x", 1, nullptr));
    EXPECT_EQ(E_POINTER, ep->Write(nullptr, 3, &written));
    container->acceptData = false;
    EXPECT_EQ(STG_E_CANTSAVE, ep->Write("no", 2, &written));
    EXPECT_EQ(0u, written);
    EXPECT_TRUE(TransportLog::Contains("cannot write to parent"));
    EXPECT_EQ((std::vector<std::string>{"hello", ""}), container->Received());

    // Drops the peer's reference on the sink, 2 to 1, and the session's on the endpoint, 2 to 1.
    // The client's Release then takes the endpoint to zero, and the factory stops counting it.
    ep->Disconnect(true);
    EXPECT_EQ(1, sink.refs.load());
    ep->Release();  // the client's reference
    EXPECT_EQ(0u, factory->GetEndPointCount());
}

// A sink of this process that is not one of our endpoints is served, also when its class has
// no type information at all (built without RTTI): our own endpoints are told apart without
// asking the host's object for its type.
TEST_F(ComEndPointTest, ASinkWhoseClassHasNoRttiIsServed) {
    NoRttiSink sink;
    ComTransportEndPoint* ep = Advised(sink);
    // The container was asked for a session, so Advise got past the test for endpoints of this
    // process; a sink taken for one of those would leave the log line whose absence is checked
    // next.
    EXPECT_EQ(1, container->creates.load());
    EXPECT_FALSE(TransportLog::Contains("is an endpoint of this process"));
    EXPECT_EQ(2, sink.refs.load());  // the peer's reference
    const unsigned char hello[] = {'h', 'i'};
    EXPECT_TRUE(ep->Send(hello, sizeof hello));
    EXPECT_EQ(std::vector<std::string>{"hi"}, sink.Data());
    ep->Disconnect(true);
    EXPECT_EQ(1, sink.refs.load());
    ep->Release();
    EXPECT_EQ(0u, factory->GetEndPointCount());
}

TEST_F(ComEndPointTest, UnadviseAcceptsOnlyTheCookieOnce) {
    FakeStream sink;
    ComTransportEndPoint* ep = Advised(sink);
    // Ends are compared with this value rather than with zero, so only the reports caused by the
    // Unadvise calls count. A wrong cookie adds none, the right one adds one, and a repeat adds
    // none.
    const int endsBefore = container->ends.load();
    EXPECT_EQ(E_POINTER, ep->Unadvise(ComTransportEndPoint::kAdviseCookie + 1));
    EXPECT_EQ(endsBefore, container->ends.load());
    EXPECT_EQ(S_OK, ep->Unadvise(ComTransportEndPoint::kAdviseCookie));
    EXPECT_EQ(endsBefore + 1, container->ends.load());
    EXPECT_EQ(E_POINTER, ep->Unadvise(ComTransportEndPoint::kAdviseCookie));
    EXPECT_EQ(endsBefore + 1, container->ends.load());
    // Unadvised: writes are refused, the detached peer is kept until Disconnect.
    ULONG written = 0;
    EXPECT_EQ(STG_E_CANTSAVE, ep->Write("x", 1, &written));
    EXPECT_EQ(2, sink.refs.load());
    ep->Disconnect(true);
    EXPECT_EQ(1, sink.refs.load());
    ep->Release();

    // The right cookie is not enough by itself: an endpoint that was never advised refuses it as
    // well.
    ComTransportEndPoint* bare = factory->CreateEndPoint(2, false);
    EXPECT_EQ(E_POINTER, bare->Unadvise(ComTransportEndPoint::kAdviseCookie));
    bare->Release();
}

TEST_F(ComEndPointTest, AdviseWithoutStreamOrWithAPeerIsRefused) {
    FakeStream noStream;
    noStream.offerStream = false;
    ComTransportEndPoint* fresh = factory->CreateEndPoint(3, false);
    DWORD cookie = 0;
    // A sink that offers no stream interface cannot receive data, so it is refused and its count
    // is back at 1. This differs from the limit error below, which is the answer when a peer is
    // already there.
    EXPECT_EQ(CONNECT_E_CANNOTCONNECT, fresh->Advise(&noStream, &cookie));
    EXPECT_EQ(1, noStream.refs.load());
    fresh->Release();

    FakeStream first;
    FakeStream second;
    ComTransportEndPoint* ep = Advised(first);
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, ep->Advise(&second, &cookie));
    EXPECT_EQ(1, second.refs.load());
    EXPECT_EQ(2, first.refs.load());
    ep->Disconnect(true);
    ep->Release();
    EXPECT_EQ(1, first.refs.load());
}

// A refused session creation releases the sink exactly once, also when the container built a
// session around the endpoint and destroyed it (which disconnected the endpoint) while refusing.
TEST_F(ComEndPointTest, RefusedSessionReleasesTheSinkExactlyOnce) {
    for (bool builtAndDestroyed : {false, true}) {
        SCOPED_TRACE(builtAndDestroyed ? "session built and destroyed" : "plain refusal");
        FakeStream sink;
        container->onCreate = [builtAndDestroyed](ComTransportEndPoint* ep) {
            if (builtAndDestroyed) {
                // Follows a session that took its reference and then went away inside the
                // callback. The sink has gone from 1 to 2 by Advise and is brought back to 1 by
                // this Disconnect; if the refusal released it again, the count would be 0 and the
                // check below would fail.
                ep->AddParentRef();
                ep->Disconnect(true);
            }
            return false;
        };
        ComTransportEndPoint* ep = factory->CreateEndPoint(4, false);
        DWORD cookie = 0;
        EXPECT_EQ(CONNECT_E_ADVISELIMIT, ep->Advise(&sink, &cookie));
        EXPECT_EQ(1, sink.refs.load());
        ULONG written = 0;
        EXPECT_EQ(STG_E_CANTSAVE, ep->Write("x", 1, &written));
        EXPECT_EQ(1u, ep->GetRefCount());
        ep->Release();
    }
    EXPECT_EQ(0u, factory->GetEndPointCount());
}

// An Advise that arrives while the first still runs is refused and leaves the first one's
// protection in place: Unadvise and Send still wait for it.
TEST_F(ComEndPointTest, AdviseDuringAdviseKeepsTheFirstOnesProtection) {
    FakeStream first;
    FakeStream second;
    HRESULT secondResult = S_OK;
    HRESULT unadviseDuring = S_OK;
    container->onCreate = [&](ComTransportEndPoint* ep) {
        DWORD c = 0;
        // Runs inside the first Advise, on the same thread. The nested calls must answer at once:
        // waiting here for the first Advise to finish would block the thread that has to finish
        // it.
        secondResult = ep->Advise(&second, &c);
        unadviseDuring = ep->Unadvise(ComTransportEndPoint::kAdviseCookie);
        ep->AddParentRef();
        return true;
    };
    ComTransportEndPoint* ep = factory->CreateEndPoint(5, false);
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, ep->Advise(&first, &cookie));
    EXPECT_EQ(CONNECT_E_ADVISELIMIT, secondResult);
    EXPECT_EQ(E_POINTER, unadviseDuring);
    EXPECT_EQ(1, second.refs.load());
    EXPECT_EQ(2, first.refs.load());
    // The first peer survives both nested refusals: it is still the one that receives, and the
    // second sink was left with its own reference only.
    EXPECT_TRUE(ep->Send(reinterpret_cast<const unsigned char*>("ok"), 2));
    EXPECT_EQ((std::vector<std::string>{"ok"}), first.Data());
    ep->Disconnect(true);
    ep->Release();
}

// A server session may send from its open listener while the Advise that made it is still
// running: the send waits for the Advise instead of failing.
TEST_F(ComEndPointTest, FirstMessageSentDuringAdviseWaitsAndArrives) {
    FakeStream sink;
    Gate adviseMayEnd;
    testsupport::Signal inCreate;
    container->onCreate = [&](ComTransportEndPoint* ep) {
        ep->AddParentRef();
        inCreate.Notify();
        adviseMayEnd.Wait();
        return true;
    };
    ComTransportEndPoint* ep = factory->CreateEndPoint(6, false);
    HRESULT adviseResult = E_FAIL;
    std::thread advise([&] {
        DWORD cookie = 0;
        adviseResult = ep->Advise(&sink, &cookie);
    });
    // Send may start only once Advise is inside the container's callback. Before that the endpoint
    // has no peer and no Advise to wait for, and Send would return false, as in the NoPeer case
    // below.
    ASSERT_TRUE(inCreate.Wait());
    std::atomic<int> sent{-1};
    std::thread send([&] { sent = ep->Send(reinterpret_cast<const unsigned char*>("greeting"), 8) ? 1 : 0; });
    adviseMayEnd.Open();
    send.join();
    advise.join();
    EXPECT_EQ(S_OK, adviseResult);
    EXPECT_EQ(1, sent.load());
    EXPECT_EQ((std::vector<std::string>{"greeting"}), sink.Data());
    ep->Disconnect(true);
    ep->Release();
}

TEST_F(ComEndPointTest, ReleaseLeavingTheSessionsReferenceReportsTheEnd) {
    // With true, the creation reference counts as the session's own, so the AddRef plays the
    // client and the count is 2. Releasing down to 1 leaves the session alone with the endpoint,
    // which means that the client is gone, and that is reported as an end.
    ComTransportEndPoint* withParent = factory->CreateEndPoint(8, true);
    withParent->AddRef();
    const int before = container->ends.load();
    EXPECT_EQ(1u, withParent->Release());
    EXPECT_EQ(before + 1, container->ends.load());

    ComTransportEndPoint* without = factory->CreateEndPoint(9, false);
    without->AddRef();
    // The count also falls from 2 to 1 here, but no session reference exists, so nothing is
    // reported until the destructor runs.
    EXPECT_EQ(1u, without->Release());
    EXPECT_EQ(before + 1, container->ends.load());
    without->Release();
    EXPECT_EQ(before + 2, container->ends.load());  // the destructor's disconnect

    // Disconnect reports too, and gives up the session's reference without a further report.
    withParent->Disconnect(true);
    EXPECT_EQ(before + 4, container->ends.load());  // its own, and the destructor's
    EXPECT_EQ(0u, factory->GetEndPointCount());
}

// One row of the Send table. The expected number of writes is kept apart from the expected result
// because a failed Send may have reached the sink, as with a write error, or not, as with no peer.
struct SendCase {
    const char* name;
    bool advised;
    uint64_t length;
    HRESULT writeResult;
    bool shortWrite;
    bool expected;
    int writes;
};

class ComEndPointSendTest : public ComEndPointTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(ComEndPointSendTest, SendAnswersAndWrites) {
    const SendCase& c = GetParam();
    FakeStream sink;
    sink.writeResult = c.writeResult;
    sink.shortWrite = c.shortWrite;
    ComTransportEndPoint* ep = c.advised ? Advised(sink) : factory->CreateEndPoint(10, false);
    // Never allocates more than 64 bytes, so for the 4 GiB row the length passed is far larger
    // than the buffer. That row relies on Send refusing before it reads: 0x100000000 is one more
    // than a 32-bit ULONG can hold and would be cut to 0, turning the message into an empty one.
    std::vector<unsigned char> bytes(c.length > 64 ? 64 : c.length, 'z');
    EXPECT_EQ(c.expected, ep->Send(bytes.data(), c.length));
    EXPECT_EQ(c.writes, sink.Writes());
    if (c.advised) ep->Disconnect(true);
    ep->Release();
}

// The last two rows show that Send needs both a success code and the full count:
// RPC_E_DISCONNECTED fails it, and so does S_OK with fewer bytes written than given.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComEndPointSendTest,
    ::testing::Values(SendCase{"OneByte", true, 1, S_OK, false, true, 1},
                      // An empty message is one empty write: it arrives as an empty message.
                      SendCase{"EmptyIsOneEmptyWrite", true, 0, S_OK, false, true, 1},
                      SendCase{"NoPeer", false, 1, S_OK, false, false, 0},
                      SendCase{"NoPeerEmpty", false, 0, S_OK, false, false, 0},
                      SendCase{"FourGiB", true, 0x100000000ull, S_OK, false, false, 0},
                      SendCase{"WriteFails", true, 3, RPC_E_DISCONNECTED, false, false, 1},
                      SendCase{"ShortWrite", true, 3, S_OK, true, false, 1}),
    [](const ::testing::TestParamInfo<SendCase>& param) { return std::string(param.param.name); });

TEST_F(ComEndPointTest, SendMessageOfAnEmptyVectorIsOneEmptyWrite) {
    FakeStream sink;
    ComTransportEndPoint* ep = Advised(sink);
    // A null buffer is no message and writes nothing, while an empty vector is a message of zero
    // bytes. The single empty string in the sink's data shows that only the second was written.
    EXPECT_FALSE(ep->SendMessage(MessageBuffer()));
    EXPECT_TRUE(ep->SendMessage(boost::make_shared<std::vector<unsigned char>>()));
    EXPECT_EQ((std::vector<std::string>{""}), sink.Data());
    ep->Disconnect(true);
    ep->Release();
}

TEST_F(ComEndPointTest, FactoryAnswers) {
    void* out = reinterpret_cast<void*>(1);
    FakeStream outer;
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IUnknown, nullptr));
    EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_IConnectionPoint, &out));
    // The endpoint itself answers for both connection interfaces, but the factory does not create
    // through them. The count of zero below shows that no refused request leaves an endpoint
    // behind.
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IConnectionPointContainer, &out));
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IConnectionPoint, &out));
    EXPECT_EQ(0u, factory->GetEndPointCount());
    EXPECT_EQ(E_FAIL, factory->LockServer(1));
    EXPECT_EQ(E_FAIL, factory->LockServer(0));
    EXPECT_EQ(1u, factory->GetRefCount());
    EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_ISequentialStream, &out));
    EXPECT_EQ(nullptr, out);

    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_ISequentialStream, &out));
    // The void pointer holds the address of the stream interface, so it must first become that
    // type again; casting straight to the endpoint class would skip any pointer adjustment between
    // the two.
    ComTransportEndPoint* ep = static_cast<ComTransportEndPoint*>(static_cast<ISequentialStream*>(out));
    EXPECT_EQ(1u, ep->GetRefCount());
    // A living endpoint holds a reference on its factory, and the count falls back to 1 when the
    // endpoint goes.
    EXPECT_EQ(2u, factory->GetRefCount());
    EXPECT_EQ(container->lastId.load(), ep->GetID());
    ep->Release();
    EXPECT_EQ(1u, factory->GetRefCount());
}

TEST_F(ComEndPointTest, DetachedFactoryLivesForItsEndPoints) {
    ComTransportEndPoint* ep = factory->CreateEndPoint(11, true);
    factory->AddRef();  // the test's own, to look at it after the container release
    // The factory's count goes from 3 to 2: the endpoint's reference and the test's remain. From
    // here on the factory has no container to ask.
    factory->ContainerRelease();
    // Shows that a detached factory refuses before it takes an id from the container, so the
    // failed creation uses none up.
    const uint64_t idsBefore = container->lastId.load();
    void* out = nullptr;
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IUnknown, &out));
    EXPECT_TRUE(TransportLog::Contains("parent container already gone"));
    EXPECT_EQ(idsBefore, container->lastId.load());
    EXPECT_FALSE(factory->SessionCreate(ep));
    EXPECT_FALSE(factory->SessionData(ep, reinterpret_cast<const unsigned char*>("x"), 1));
    const int ends = container->ends.load();
    // An end reported after the container has let go is logged but not passed on, so the
    // container's count stays put.
    factory->SessionEnd(ep);
    EXPECT_EQ(ends, container->ends.load());
    EXPECT_TRUE(TransportLog::Contains("container=0"));
    EXPECT_EQ(1u, factory->GetEndPointCount());
    ep->Release();
    EXPECT_EQ(0u, factory->GetEndPointCount());
    EXPECT_EQ(1u, factory->GetRefCount());
    // TearDown's ContainerRelease gives up this last reference.
}

// A server of the test's own, in this process: one object that is its class object, its
// instance, the instance's stream and container, and the connection point. Its Unadvise waits
// until the unadvise's deadline has passed and its connection is being ended (the deadline's
// thread lets go of the point, which waits for the test), then returns as an answer just in
// time would.
class LateServer final : public IClassFactory,
                         public ISequentialStream,
                         public IConnectionPointContainer,
                         public IConnectionPoint {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
        } else if (riid == IID_ISequentialStream) {
            *ppv = static_cast<ISequentialStream*>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else if (riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Reached only when an interface was handed out; the refusal above returns first and takes
        // no reference.
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes: the test owns the object. The deadline's release waits for the test.
    ULONG Release() override {
        // Holds back a release only while Unadvise is running and only on a thread other than the
        // one running it. That other thread is the deadline's; its arrival opens the first gate,
        // which lets Unadvise go on, and it then stays here until the test opens the second.
        if (unadvising && std::this_thread::get_id() != closer) {
            deadlineReleasing.Open();
            deadlineMayGoOn.Wait();
        }
        return --refs;
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer != nullptr) return E_INVALIDARG;
        return QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read) *read = 0;
        return S_FALSE;
    }
    HRESULT Write(const void*, ULONG cb, ULONG* written) override {
        if (written) *written = cb;
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID, IConnectionPoint** ppCP) override {
        AddRef();
        *ppCP = this;
        return S_OK;
    }
    HRESULT GetConnectionInterface(IID*) override { return E_NOTIMPL; }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* advised, DWORD* cookie) override {
        // The sink is kept past this call, so it needs its own reference, which Unadvise gives
        // back.
        advised->AddRef();
        sink = advised;
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override {
        // The thread id must be stored before the flag is raised: a Release that sees the flag
        // compares itself with this id, and with an unset id it would take any thread for the
        // deadline's.
        closer = std::this_thread::get_id();
        unadvising = true;
        // Blocks until the deadline's thread is caught in Release. If that never happens within
        // the gate's wait, the result is E_FAIL instead of the just-in-time S_OK.
        const bool late = deadlineReleasing.Wait();
        // Lowered before the sink is released, so that releases of this object from now on pass
        // without waiting. The deadline's thread is already past the check and remains held.
        unadvising = false;
        if (sink) sink->Release();
        sink = nullptr;
        unadvised.Open();
        return late ? S_OK : E_FAIL;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    std::atomic<int> refs{1};
    std::atomic<bool> unadvising{false};
    std::atomic<std::thread::id> closer{};
    IUnknown* sink = nullptr;
    Gate deadlineReleasing, deadlineMayGoOn, unadvised;
};

// An unadvise answered as its deadline passes: the close that made it returns only once the
// deadline has ended the connection, and says so; nothing happens to the connection after it.
TEST_F(ComEndPointTest, AnUnadviseAnsweredAsItsDeadlinePassesReturnsOnceTheConnectionIsEnded) {
    Apartment apartment;
    LateServer server;
    const Guid service = Guid::CreateUnique();
    DWORD registration = 0;
    ASSERT_EQ(S_OK, CoRegisterClassObject(service.GetGUID(), static_cast<IClassFactory*>(&server),
                                          CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &registration));
    ComTransportEndPoint* ep = factory->CreateEndPoint(3, false);
    ASSERT_TRUE(ep->Connect(service));
    Gate closed;
    // Disconnect blocks until the deadline has done its work, so it needs a thread of its own, and
    // that thread enters COM for itself. The main thread stays free to open the gate both are
    // waiting on.
    std::thread closer([&] {
        Apartment inside;
        ep->Disconnect(false);
        closed.Open();
    });
    // At this point the server has finished its side of the unadvise, so only the deadline's
    // thread can still be keeping the close from returning.
    ASSERT_TRUE(server.unadvised.Wait());
    // The deadline's thread is still ending the connection: the close has not returned.
    EXPECT_FALSE(closed.Wait(std::chrono::milliseconds(300)));
    server.deadlineMayGoOn.Open();
    EXPECT_TRUE(closed.Wait());
    closer.join();
    EXPECT_TRUE(TransportLog::Contains("no answer to the unadvise, connection ended"));
    ep->Release();
    EXPECT_EQ(S_OK, CoRevokeClassObject(registration));
    // The server lives on this test's stack, so other holders must have let go before it is
    // destroyed. Their releases may come from other threads after the revoke, hence the wait for
    // the count to return to its initial 1.
    EXPECT_TRUE(WaitFor([&] { return server.refs.load() == 1; })) << server.refs.load();
}

TEST(ScopedComInitTest, EntriesNestAndEachIsLeftOnce) {
    {
        ScopedComInit outer;
        EXPECT_TRUE(outer.IsInitialized());
        {
            ScopedComInit inner;
            EXPECT_TRUE(inner.IsInitialized());
        }
        // Still inside: a further entry is a repeated one.
        const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE means that the thread was already initialized: leaving the inner scope did not
        // end the outer one's entry. A repeated entry still has to be balanced by its own
        // CoUninitialize.
        EXPECT_EQ(S_FALSE, again);
        CoUninitialize();
    }
    const HRESULT fresh = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_OK means that this is a first entry again, so the two scopes left exactly as often as they
    // entered. An entry left over would give S_FALSE here.
    EXPECT_EQ(S_OK, fresh);
    CoUninitialize();
}

}  // namespace
