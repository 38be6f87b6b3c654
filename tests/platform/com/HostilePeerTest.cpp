// Peers that break the rules: every bad frame ends that peer's connection with a log line, gives
// back what the peer held, and leaves the registration serving.
#include "ComTestObjects.hpp"
#include "RawPeer.hpp"

#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <functional>

using namespace comtest;
namespace wire = orucom::wire;

namespace {

// What a hostile peer does once it holds a factory (id factory) and a stream (id stream).
struct HostileCase {
    // Becomes the last part of the generated test name, so it must be unique in the table and use
    // only characters that gtest accepts there.
    const char* name;
    std::function<void(RawPeer& peer, uint64_t factory, uint64_t stream)> act;
    // Several cases share the same text, so a match proves something only because SetUp clears the
    // log first.
    const char* logged;  // a part of the log line that the layer must write
};

// The length is only what the header announces. SendFrame takes the real body separately, which
// lets a case announce 100 bytes and send 11.
wire::Header Call(uint8_t iface, uint8_t method, uint64_t object, uint32_t length) {
    return wire::Header{wire::kCall, iface, method, 0, 9, object, 0, length};
}

const HostileCase kCases[] = {
    {"Garbage",
     [](RawPeer& p, uint64_t, uint64_t) {
         // Sent through Send and not SendFrame, so no valid header goes ahead of these bytes.
         const std::vector<unsigned char> junk(64, 0xAB);
         p.Send(junk.data(), junk.size());
     },
     "bad frame"},
    {"UnknownKind", [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(wire::Header{9, 0, 0, 0, 1, s, 0, 0}); },
     "unknown kind"},
    {"ForgedObjectId",
     [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(Call(wire::kUnknown, wire::kQueryInterface, s + 100, 16), &orucom::IID_IUnknown, 16); },
     "not exported"},
    {"InterfaceTheObjectWasNotExportedAs",
     [](RawPeer& p, uint64_t f, uint64_t) { p.SendFrame(Call(wire::kStream, wire::kWrite, f, 1), "x", 1); },
     "not exported"},
    {"AddRefDoesNotCross", [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(Call(wire::kStream, wire::kAddRef, s, 0)); },
     "no such method"},
    {"NoSuchSlot", [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(Call(wire::kStream, 9, s, 0)); }, "no such method"},
    {"WrongLength",
     [](RawPeer& p, uint64_t, uint64_t s) {
         const unsigned char body[20] = {};
         p.SendFrame(Call(wire::kStream, wire::kQueryInterface, s, sizeof body), body, sizeof body);
     },
     "wrong length"},
    {"HugeLengthOnAFixedCall",
     [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(Call(wire::kStream, wire::kQueryInterface, s, 0xFFFFFFF0u)); },
     "wrong length"},
    {"UnknownFlags",
     [](RawPeer& p, uint64_t, uint64_t s) {
         wire::Header h = Call(wire::kStream, wire::kWrite, s, 1);
         h.flags = 0x80;
         p.SendFrame(h, "x", 1);
     },
     "bad header fields"},
    {"ReleaseOfMoreThanItHolds",
     [](RawPeer& p, uint64_t, uint64_t s) { p.SendFrame(wire::Header{wire::kRelease, 0, 0, 0, 0, s, 2, 0}); },
     "does not hold"},
    {"ReplyToNoCall", [](RawPeer& p, uint64_t, uint64_t) { p.SendFrame(wire::Header{wire::kReply, 0, 0, 0, 77, 0, 0, 0}); },
     "reply to no call"},
    {"ForgedArgumentId",
     [](RawPeer& p, uint64_t f, uint64_t s) {
         unsigned char body[sizeof(wire::ItfRef) + sizeof(orucom::GUID)] = {};
         const wire::ItfRef outer{wire::kReceiverObject, wire::kStream, 0, 0, s + 100};
         std::memcpy(body, &outer, sizeof outer);
         std::memcpy(body + sizeof outer, &orucom::IID_IUnknown, sizeof(orucom::GUID));
         p.SendFrame(Call(wire::kClassFactory, wire::kCreateInstance, f, sizeof body), body, sizeof body);
     },
     "bad interface reference"},
    // Not the peer's fault, but its connection goes all the same, and the line says why.
    {"SmallBodyWithoutMemory",
     [](RawPeer& p, uint64_t, uint64_t s) {
         const std::vector<unsigned char> body(1024, 'x');
         orucom::testing::FailNextBodyAllocation();
         p.SendFrame(Call(wire::kStream, wire::kWrite, s, static_cast<uint32_t>(body.size())), body.data(), body.size());
     },
     "ended: no memory for a frame body"},
    {"LargeBodyWithoutMemory",
     [](RawPeer& p, uint64_t, uint64_t s) {
         const std::vector<unsigned char> body(1u << 20, 'x');
         orucom::testing::FailNextBodyAllocation();
         p.SendFrame(Call(wire::kStream, wire::kWrite, s, static_cast<uint32_t>(body.size())), body.data(), body.size());
     },
     "ended: no memory for a frame body"},
    {"TruncatedFrame",
     [](RawPeer& p, uint64_t, uint64_t s) {
         const wire::Header h = Call(wire::kStream, wire::kWrite, s, 100);
         p.Send(&h, 10);
         p.ShutdownWrite();
     },
     "ended"},
    {"TruncatedBody",
     [](RawPeer& p, uint64_t, uint64_t s) {
         p.SendFrame(Call(wire::kStream, wire::kWrite, s, 100), "only a part", 11);
         p.ShutdownWrite();
     },
     "ended"},
};

// Registers a fresh class for each test and takes it down again. The TEST_F tests below use this
// fixture without a parameter, so SetUp and TearDown must not call GetParam.
class HostilePeer : public ::testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override {
        LogCapture::Install();
        LogCapture::Instance().Clear();
        factory_ = new TestFactory;
        ASSERT_EQ(CoRegisterClassObject(clsid_, factory_, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie_), S_OK);
    }
    void TearDown() override {
        // Revoking gives back the registry's reference. Only then can the count fall to 1, the
        // reference that the fixture itself holds.
        EXPECT_EQ(CoRevokeClassObject(cookie_), S_OK);
        factory_->DropAll();
        // The last well-behaved peer has just closed; its reference goes on a thread of the layer.
        EXPECT_TRUE(testsupport::WaitFor([&] { return factory_->Count() == 1u; }));
        factory_->Release();
    }

    // The registration still answers a well-behaved peer.
    void ExpectStillServing() {
        // A new connection is needed because the test's own peer has been cut off by now. A
        // nonzero id means the class object was handed out.
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(clsid_));
        EXPECT_NE(peer.RequestClassObject(clsid_), 0u);
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    Apartment apartment_;
    GUID clsid_ = UniqueClsid();
    TestFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
};

TEST_P(HostilePeer, ConnectionEndsAndWhatItHeldIsReleased) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(clsid_));
    const uint64_t factoryId = peer.RequestClassObject(clsid_);
    ASSERT_NE(factoryId, 0u);
    const uint64_t streamId = peer.CreateInstance(factoryId, orucom::IID_ISequentialStream);
    ASSERT_NE(streamId, 0u);
    // The factory's own reference keeps this endpoint alive after the peer is gone, so its count
    // can still be read.
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    // These exact starting counts make the later drops meaningful: 2 to 1 here and 3 to 2 for the
    // factory are just the peer's references.
    EXPECT_EQ(endpoint->Count(), 2u);  // the factory's and the peer's
    EXPECT_EQ(factory_->Count(), 3u);  // ours, the registry's and the peer's

    GetParam().act(peer, factoryId, streamId);
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(LogCapture::Instance().WaitFor(GetParam().logged));
    // The counts are waited for, not read once, since the references may be given back after the
    // socket has closed.
    EXPECT_TRUE(endpoint->WaitCount(1));
    EXPECT_TRUE(testsupport::WaitFor([&] { return factory_->Count() == 2u; }));
    ExpectStillServing();
}

INSTANTIATE_TEST_SUITE_P(Frames, HostilePeer, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& param) { return std::string(param.param.name); });

// A body announced far larger than what arrives costs only what arrived.
TEST_F(HostilePeer, HugeAnnouncedBodyCostsOnlyWhatArrived) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(clsid_));
    const uint64_t factoryId = peer.RequestClassObject(clsid_);
    const uint64_t streamId = peer.CreateInstance(factoryId, orucom::IID_ISequentialStream);
    ASSERT_NE(streamId, 0u);
    // Announces 0xF0000000 bytes, 3.75 GiB, with no body; the next lines send just 1 MiB of it.
    ASSERT_TRUE(peer.SendFrame(Call(wire::kStream, wire::kWrite, streamId, 0xF0000000u)));
    const std::vector<unsigned char> part(1u << 20, 0x5A);
    ASSERT_TRUE(peer.Send(part.data(), part.size()));
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::BodyBytesInUse() >= (1u << 20); }));
    // The wait above shows that the 1 MiB has been taken in. The limit of 3 MiB leaves some slack
    // for buffering but is far below the announced size.
    EXPECT_LE(orucom::testing::BodyBytesInUse(), 3u << 20);
    // Ends the stream in mid-body, after which the partial body must be freed and the count of
    // bytes in use return to 0.
    peer.ShutdownWrite();
    EXPECT_TRUE(peer.WaitClosed());
    EXPECT_TRUE(testsupport::WaitFor([] { return orucom::testing::BodyBytesInUse() == 0; }));
    TestEndpoint* endpoint = factory_->First();
    ASSERT_NE(endpoint, nullptr);
    EXPECT_TRUE(endpoint->WaitCount(1));
    EXPECT_TRUE(endpoint->Advised() == false);
    ExpectStillServing();
}

// A class request for a class that this registration does not serve is answered, not punished;
// the connection, with nothing on it, then closes.
TEST_F(HostilePeer, ClassRequestsThatCannotBeServedAreAnswered) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(clsid_));
    const GUID other = UniqueClsid();
    // A class request carries the class id and then the interface id, 32 bytes in all.
    unsigned char body[2 * sizeof(GUID)];
    std::memcpy(body, &other, sizeof other);
    std::memcpy(body + sizeof other, &orucom::IID_IClassFactory, sizeof(GUID));
    ASSERT_TRUE(peer.SendFrame(wire::Header{wire::kClassRequest, 0, 0, 0, 1, 0, 0, sizeof body}, body, sizeof body));
    wire::Header reply{};
    std::vector<unsigned char> out;
    ASSERT_TRUE(peer.ReadReply(reply, out));
    EXPECT_EQ(static_cast<HRESULT>(reply.status), REGDB_E_CLASSNOTREG);
    // The peer has not shut down its side, so this close comes from the layer.
    EXPECT_TRUE(peer.WaitClosed());
    ExpectStillServing();
}

}  // namespace
