/*
 * Checks how messages are framed, read and written, with a raw socket peer on one side and a block
 * connection behind a listener on the other. A frame is a 20 byte header, holding magic, header
 * length, message id and body length, followed by the body. Bytes from the peer pass the header
 * check, the body read and the data handler, and rec keeps what arrives; messages to the peer go
 * through Send on the network thread and are compared byte by byte. A bad header, a refused body
 * or a failing handler ends in a close, which rec.closed signals. Settings of rec are made before
 * ConnectPeer, so that they hold from the first message.
 */
#include "ConnTestSupport.hpp"

#include <stdexcept>

using namespace conntest;

namespace {

// Copies the bytes, so b has to hold a vector; a default MessageBuffer holds none.
std::vector<unsigned char> Vec(const MessageBuffer& b) {
    return *b;
}

class FramingTest : public BlockServerTest {};

}  // namespace

// One send carries frames of 320 and 27 bytes. The reader has to end the first message at byte 320
// and look for the next header right there.
TEST_F(FramingTest, BackToBackMessagesAreReadAsTwo) {
    ConnectPeer();
    std::vector<unsigned char> a = Vec(Pattern(300, 1));
    std::vector<unsigned char> b = Vec(Pattern(7, 2));
    std::vector<unsigned char> wire = Frame(a);
    std::vector<unsigned char> second = Frame(b);
    wire.insert(wire.end(), second.begin(), second.end());
    ASSERT_TRUE(peer.Send(wire));
    ASSERT_TRUE(rec.received.WaitCount(2));
    auto got = rec.Messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(*got[0], a);
    EXPECT_EQ(*got[1], b);
    EXPECT_EQ(rec.closed.Count(), 0);
}

// name becomes part of the test's name, so it may hold only letters and digits.
struct BadInput {
    const char* name;
    std::vector<unsigned char> bytes;
    const char* line;  // logged before the connection closes
};

class FramingBadInput : public FramingTest, public ::testing::WithParamInterface<BadInput> {};

// Each input must give its log line once, close this connection and hand nothing to the data
// handler, while the listener is left working.
TEST_P(FramingBadInput, ClosesTheConnectionCleanly) {
    ConnectPeer();
    ASSERT_TRUE(peer.Send(GetParam().bytes));
    ASSERT_TRUE(rec.closed.Wait());
    EXPECT_EQ(Log().Count(GetParam().line), 1) << Log().Dump();
    EXPECT_TRUE(rec.Messages().empty());
    EXPECT_TRUE(peer.WaitClosed());
    // The listener goes on accepting.
    RawPeer next;
    ASSERT_TRUE(next.Connect(port));
    EXPECT_TRUE(rec.accepted.WaitCount(2));
}

// Takes the header by value and extends that copy, so the caller's vector stays as it was.
std::vector<unsigned char> WithBody(std::vector<unsigned char> header, std::size_t n) {
    header.resize(header.size() + n, 0x33);
    return header;
}

// Begins with a good frame of a 4 byte body and changes one header byte, so that byte alone is the
// cause of the failure. Offsets 0 to 3 are the magic and 7 is the low byte of the header length:
// Patched(7, 24) announces 24 instead of 20.
std::vector<unsigned char> Patched(std::size_t offset, unsigned char value) {
    std::vector<unsigned char> h = Header(0x5A656C21, 20, 1, 4);
    h[offset] = value;
    return WithBody(h, 4);
}

// The expected lines show how far each input gets. A wrong magic or a length of 24 fails in the
// header check, a length of 0 fails the header read, and id 7 or an empty body gets as far as
// ProcessMessage. The last length is above 2 to the power of 63, more than a vector can reserve,
// so the allocation throws and the connection closes.
INSTANTIATE_TEST_SUITE_P(
    Headers, FramingBadInput,
    ::testing::Values(
        BadInput{"magic0", Patched(0, 'Y'), logtext::kCorruptedHeader},
        BadInput{"magic1", Patched(1, 'E'), logtext::kCorruptedHeader},
        BadInput{"magic2", Patched(2, 'L'), logtext::kCorruptedHeader},
        BadInput{"magic3", Patched(3, '?'), logtext::kCorruptedHeader},
        BadInput{"headerLength24", Patched(7, 24), logtext::kCorruptedHeader},
        BadInput{"headerLength0", Patched(7, 0), "ZelConnectionMessage:ReadHandler: failed to read in header"},
        BadInput{"unknownId", WithBody(Header(0x5A656C21, 20, 7, 3), 3), "ZelConnectionBlock::ProcessMessage: illegal msgid=7"},
        BadInput{"emptyBody", Header(0x5A656C21, 20, 1, 0), "ZelConnectionBlock::ProcessMessage: id=1, len=0"},
        BadInput{"unreservableLength", Header(0x5A656C21, 20, 1, 0x8000000000000001ull),
                 "ZelConnectionMessage::ReadBodyStart: exception while allocating body"}),
    [](const ::testing::TestParamInfo<BadInput>& p) { return std::string(p.param.name); });

// Id 7 could be refused from the header alone, yet its three body bytes are read first and the
// refusal follows.
TEST_F(FramingTest, RefusedBodyIsReadWholeBeforeTheClose) {
    ConnectPeer();
    ASSERT_TRUE(peer.Send(WithBody(Header(0x5A656C21, 20, 7, 3), 3)));
    ASSERT_TRUE(rec.closed.Wait());
    const int body = Log().IndexOf("ZelConnectionMessage::ReadHandler: conn=");
    // Searched from the position of the first read on, so the body's read is found at or after it.
    ASSERT_GE(Log().IndexOf(", state=3, len=3", body), 0);
    EXPECT_GT(Log().IndexOf(logtext::kBodyRefused), body);
    // The refusal comes out as a failed body read and is reported once at each level, so the
    // failure is not handled twice.
    EXPECT_EQ(Log().Count("ZelConnectionMessage:ReadHandler: failed to read in body"), 1);
    EXPECT_EQ(Log().Count(logtext::kReadFailed), 1);
}

// The header announces 8 GiB and 200000 bytes follow. Memory has to grow with what arrived, not
// with what was announced. Three pieces are 3 * 65536 = 196608 bytes, which leaves 3392 for the
// fourth, so that read stays open.
TEST_F(FramingTest, HugeAnnouncedLengthHoldsOnlyWhatArrived) {
    ConnectPeer();
    const uint64_t before = ResidentBytes();
    std::vector<unsigned char> wire = WithBody(Header(0x5A656C21, 20, 1, 8ull << 30), 200000);
    ASSERT_TRUE(peer.Send(wire));
    // The header and three whole 64 KiB pieces have been read; the fourth is outstanding.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionMessage::ReadHandler: conn=", 4));
    const uint64_t after = ResidentBytes();
    // 64 MiB leaves room for other allocations in the process and is still far below the announced
    // size.
    EXPECT_LT(after, before + (64ull << 20)) << "resident memory grew by " << (after - before);
    // Ends only the peer's sending side: the open read fails, while the peer can still see the
    // connection close. The part of the body that came in is dropped.
    peer.ShutdownSend();
    ASSERT_TRUE(rec.closed.Wait());
    EXPECT_EQ(Log().Count(", err=2, closed=0"), 1);
    EXPECT_TRUE(rec.Messages().empty());
    EXPECT_TRUE(peer.WaitClosed());
}

// The limit itself is still allowed: 1000 bytes arrive, 1001 are refused as the body read starts.
TEST_F(FramingTest, MaximumBodyLengthRefusesLongerBodies) {
    rec.maxBodyLength = 1000;
    ConnectPeer();
    ASSERT_TRUE(peer.Send(Frame(Vec(Pattern(1000)))));
    ASSERT_TRUE(rec.received.Wait());
    ASSERT_TRUE(peer.Send(WithBody(Header(0x5A656C21, 20, 1, 1001), 1001)));
    ASSERT_TRUE(rec.closed.Wait());
    EXPECT_EQ(Log().Count("ZelConnectionMessage::ReadBodyStart: message too large: len=1001, max=1000"), 1);
    EXPECT_EQ(rec.Messages().size(), 1u);
}

class FramingSizes : public FramingTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FramingSizes, PayloadArrivesByteExactInBothDirections) {
    ConnectPeer();
    const MessageBuffer in = Pattern(GetParam(), 3);
    ASSERT_TRUE(peer.Send(Frame(*in)));
    ASSERT_TRUE(rec.received.Wait());
    ASSERT_EQ(rec.Messages().size(), 1u);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of both vectors.
    EXPECT_TRUE(*rec.Messages()[0] == *in);

    const MessageBuffer out = Pattern(GetParam(), 4);
    ASSERT_TRUE(SendOnNet(out));
    std::vector<unsigned char> got;
    ASSERT_TRUE(peer.Receive(20 + out->size(), got));
    EXPECT_TRUE(got == Frame(*out));
    EXPECT_TRUE(rec.flushed.Wait());
}

INSTANTIATE_TEST_SUITE_P(Bodies, FramingSizes, ::testing::Values(1u, 5u << 20),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             return "bytes" + std::to_string(p.param);
                         });

// Compared with bytes written out here and not with Frame, since an error that Frame and Send had
// in common would otherwise pass.
TEST_F(FramingTest, SendPutsTheExactWireBytesOnTheSocket) {
    ConnectPeer();
    ASSERT_TRUE(SendOnNet(MessageBuffer(new std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'})));
    std::vector<unsigned char> got;
    ASSERT_TRUE(peer.Receive(25, got));
    // The header by field, high byte first: four bytes of magic, 0x14 = 20 for the header length,
    // message id 1, and the body length 5 in eight bytes. With the body that makes 25.
    EXPECT_EQ(got, (std::vector<unsigned char>{0x5A, 0x65, 0x6C, 0x21, 0, 0, 0, 0x14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                               5, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_EQ(Log().Count(", len=25, msgid=1"), 1);
    EXPECT_TRUE(rec.flushed.Wait());
}

// A missing buffer and an empty one are both invalid and refused before anything is written. The
// later part sends a valid message on a closed connection, which is refused for another reason and
// logs another line.
TEST_F(FramingTest, InvalidAndLateSendsAreRefused) {
    ConnectPeer();
    EXPECT_FALSE(SendOnNet(MessageBuffer()));
    EXPECT_FALSE(SendOnNet(MessageBuffer(new std::vector<unsigned char>())));
    EXPECT_EQ(Log().Count("ZelConnectionMessage::Send: could not send message due to being invalid"), 2);
    // Nothing reached the wire.
    std::vector<unsigned char> got;
    EXPECT_FALSE(peer.Receive(1, got, std::chrono::milliseconds(100)));

    bool ok = true;
    // Close and Send share one job, so no other handler can run between them and free the
    // connection.
    ASSERT_TRUE(RunOnNet(env, [&] {
        ZelConnectionBlock* c = rec.connection;
        // A pending read keeps the connection alive past its close.
        c->Close();
        ZelConnectionBlock::DataPushMessage m(Pattern(3));
        ok = c->Send(m);
    }));
    EXPECT_FALSE(ok);
    EXPECT_EQ(Log().Count("ZelConnectionMessage::Send: could not send message due to buffer failure"), 1);
}

// The three frames come in one send, so the later two may already have been read when the handler
// answers 0. They have to be dropped and not delivered.
TEST_F(FramingTest, DataHandlerRefusalStopsReadingAfterThatMessage) {
    rec.dataResult = 0;
    ConnectPeer();
    std::vector<unsigned char> wire;
    for (int i = 0; i < 3; ++i) {
        std::vector<unsigned char> f = Frame(Vec(Pattern(10, i)));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer.Send(wire));
    ASSERT_TRUE(rec.closed.Wait());
    EXPECT_EQ(rec.Messages().size(), 1u);
    EXPECT_EQ(Log().Count(logtext::kBodyRefused), 1);
}

// A row turns on one fault; line is the log text which that fault has to leave once.
struct HandlerFault {
    const char* name;
    bool throwInData;
    bool throwInFlush;
    bool noDataHandler;
    const char* line;
};

// Makes its own listener, because here the handlers themselves have to throw or be missing.
class FramingHandlerFaults : public EnvTest, public ::testing::WithParamInterface<HandlerFault> {
protected:
    ZelConnectionBlockFactory factory;
};

TEST_P(FramingHandlerFaults, CloseTheConnection) {
    const HandlerFault f = GetParam();
    testsupport::Signal closed;
    std::atomic<ZelConnectionBlock*> conn{nullptr};
    uint16_t port = 0;
    ASSERT_NE(env.CreateListener(true, port, &factory,
                                 [&](ZelConnectionListener*, ZelConnection* c) {
                                     if (c == nullptr) return 0;
                                     auto* b = static_cast<ZelConnectionBlock*>(c);
                                     if (!f.noDataHandler)
                                         b->dataHandler = [&f](ZelConnectionBlock*,
                                                               ZelConnectionBlock::DataPushMessage&) -> int {
                                             if (f.throwInData) throw std::runtime_error("data handler failed");
                                             return 1;
                                         };
                                     b->flushHandler = [&f](ZelConnectionMessage*) -> int {
                                         if (f.throwInFlush) throw std::runtime_error("flush handler failed");
                                         return 1;
                                     };
                                     b->closeHandler = [&closed](ZelConnectionRaw*) { closed.Notify(); };
                                     // Published last: the test thread sends as soon as it sees
                                     // the pointer, and by then the handlers have to be in place.
                                     conn = b;
                                     return 1;
                                 }),
              0u);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(testsupport::WaitFor([&] { return conn.load() != nullptr; }));
    // A flush handler runs after a write, so its fault needs a message from the server's side; the
    // other two need one from the peer.
    if (f.throwInFlush) {
        ASSERT_TRUE(RunOnNet(env, [&] {
            ZelConnectionBlock::DataPushMessage m(Pattern(4));
            conn.load()->Send(m);
        }));
    } else {
        ASSERT_TRUE(peer.Send(Frame(Vec(Pattern(4)))));
    }
    ASSERT_TRUE(closed.Wait());
    EXPECT_EQ(Log().Count(f.line), 1) << Log().Dump();
    EXPECT_TRUE(peer.WaitClosed());
    // The handlers hold references to locals of this test, so the environment is stopped before
    // these go out of scope.
    env.Stop();
}

// Without a data handler a message counts as refused, so that row expects the same line as a
// handler that answers 0.
INSTANTIATE_TEST_SUITE_P(
    Handlers, FramingHandlerFaults,
    ::testing::Values(
        HandlerFault{"dataThrows", true, false, false, "ZelConnectionBlock::ProcessDataPushMessage: exception in data handler"},
        HandlerFault{"flushThrows", false, true, false, "ZelConnectionMessage::WriteHandler: exception in flush handler"},
        HandlerFault{"noDataHandler", false, false, true, logtext::kBodyRefused}),
    [](const ::testing::TestParamInfo<HandlerFault>& p) { return std::string(p.param.name); });

namespace {

// Bodies around every size the reader treats apart: tiny, the longest copied out of the read
// buffer, the shortest read into its own vector, several pieces long, and short ones between.
const std::vector<std::size_t> kMixedBodies{1, 100, 65516, 65517, 3, 200000, 64, 70000, 5};

// Returns the frames joined together and leaves their bodies in bodies for the comparison. A body
// of 65516 bytes and its header make exactly 65536 bytes and 65517 makes one more, so the list has
// a body on each side of that boundary.
std::vector<unsigned char> MixedStream(std::vector<std::vector<unsigned char>>& bodies) {
    std::vector<unsigned char> wire;
    for (std::size_t i = 0; i < kMixedBodies.size(); ++i) {
        bodies.push_back(Vec(Pattern(kMixedBodies[i], (int)i)));
        std::vector<unsigned char> f = Frame(bodies.back());
        wire.insert(wire.end(), f.begin(), f.end());
    }
    return wire;
}

}  // namespace

// The stream arrives cut into pieces of the given size (0: in one send): frames split anywhere,
// headers across reads, many frames in one read.
class FramingPieces : public FramingTest, public ::testing::WithParamInterface<std::size_t> {};

// With 13 byte pieces each header is cut at least once in sending, since it has 20 bytes. TCP may
// join pieces again on the way, so the result must not depend on how they arrive.
TEST_P(FramingPieces, FramesSplitAnywhereArriveWholeAndInOrder) {
    ConnectPeer();
    std::vector<std::vector<unsigned char>> bodies;
    const std::vector<unsigned char> wire = MixedStream(bodies);
    // For 0 the whole stream becomes one piece; a step of 0 would keep the loop from moving on.
    const std::size_t piece = GetParam() == 0 ? wire.size() : GetParam();
    // The stream has 401386 bytes, 401206 of bodies and nine headers. In pieces of 4096 that is 97
    // full sends and a last one of 4074, which the min provides for.
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        ASSERT_TRUE(peer.Send(wire.data() + at, std::min(piece, wire.size() - at)));
    }
    ASSERT_TRUE(rec.received.WaitCount((int)bodies.size()));
    const auto got = rec.Messages();
    ASSERT_EQ(got.size(), bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_TRUE(*got[i] == bodies[i]) << "message " << i;
    EXPECT_EQ(rec.closed.Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, FramingPieces, ::testing::Values(0u, 13u, 4096u, 65536u),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             return p.param == 0 ? std::string("OneSend") : "Pieces" + std::to_string(p.param);
                         });

TEST_F(FramingTest, BurstHandlerGetsTheGoodFramesOfAReadBeforeABadOneCloses) {
    rec.burst = true;
    ConnectPeer();
    std::vector<unsigned char> wire;
    for (int i = 0; i < 3; ++i) {
        std::vector<unsigned char> f = Frame(Vec(Pattern(10, i)));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // The last byte of the magic is 0x20 instead of 0x21. No body has to follow, because the
    // header check fails first.
    std::vector<unsigned char> bad = Header(0x5A656C20, 20, 1, 4);
    wire.insert(wire.end(), bad.begin(), bad.end());
    ASSERT_TRUE(peer.Send(wire));
    ASSERT_TRUE(rec.closed.Wait());
    const auto got = rec.Messages();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*got[i], Vec(Pattern(10, i)));
    std::lock_guard<std::mutex> lock(rec.mutex);
    EXPECT_EQ(rec.bursts, std::vector<std::size_t>{3});  // one small send is one read
    EXPECT_EQ(Log().Count("ZelConnectionMessage::ReadHeaderFinish: received corrupted header"), 1);
}

// Each burst pauses reading, and bytes sent meanwhile have to wait without loss. How many bursts
// the last two frames need depends on how they arrive, so the loop counts messages and not
// resumes.
TEST_F(FramingTest, PausedReadingGoesOnAfterResumeInOrder) {
    rec.burst = true;
    rec.pauseOnBurst = true;
    ConnectPeer();
    std::vector<unsigned char> bodies[3] = {Vec(Pattern(10, 1)), Vec(Pattern(70000, 2)), Vec(Pattern(5, 3))};
    ASSERT_TRUE(peer.Send(Frame(bodies[0])));
    ASSERT_TRUE(rec.received.WaitCount(1));
    std::vector<unsigned char> rest = Frame(bodies[1]);
    std::vector<unsigned char> last = Frame(bodies[2]);
    rest.insert(rest.end(), last.begin(), last.end());
    ASSERT_TRUE(peer.Send(rest));
    for (int delivered = 1; delivered < 3;) {
        // Each burst paused the reads again; resume until everything is in.
        ASSERT_TRUE(RunOnNet(env, [&] {
            std::lock_guard<std::mutex> lock(rec.mutex);
            // The connection may have closed in the meantime, and the pointer is then null.
            if (rec.connection != nullptr) rec.connection->ResumeReading();
        }));
        // Waits for progress past the count so far, since one burst may bring one message or both.
        ASSERT_TRUE(testsupport::WaitFor([&] { return (int)rec.Messages().size() > delivered; }));
        delivered = (int)rec.Messages().size();
    }
    const auto got = rec.Messages();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*got[i], bodies[i]);
    EXPECT_EQ(rec.closed.Count(), 0);
}

TEST_F(FramingTest, ManySendsInOneJobReachTheWireGatheredAndInOrder) {
    ConnectPeer();
    // Copied and shared bodies in turn, more pieces than one write takes, past its byte bound.
    std::vector<MessageBuffer> payloads;
    std::vector<unsigned char> want;
    for (int i = 0; i < 300; ++i) {
        // 150 is tested first because it is a multiple of 3 and would otherwise give 5150 instead
        // of 3 MiB. Elsewhere i = 3 gives 5003 and i = 4 gives 5.
        const std::size_t size = i == 150 ? (std::size_t)(3u << 20) : (std::size_t)(i % 3 == 0 ? 5000 + i : 1 + i);
        payloads.push_back(Pattern(size, i));
        std::vector<unsigned char> f = Frame(*payloads.back());
        want.insert(want.end(), f.begin(), f.end());
    }
    bool ok = true;
    // All sends are made in one job, so no write can report its end between them and the messages
    // pile up behind the first write.
    ASSERT_TRUE(RunOnNet(env, [&] {
        std::lock_guard<std::mutex> lock(rec.mutex);
        for (const MessageBuffer& p : payloads) {
            ZelConnectionBlock::DataPushMessage m(p);
            // ok stands last, so one refusal is remembered while the later messages are still
            // sent.
            ok = rec.connection != nullptr && rec.connection->Send(m) && ok;
        }
    }));
    EXPECT_TRUE(ok);
    std::vector<unsigned char> got;
    ASSERT_TRUE(peer.Receive(want.size(), got));
    EXPECT_TRUE(got == want);
    ASSERT_TRUE(rec.flushed.Wait());
}
