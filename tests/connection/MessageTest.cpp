/*
 * Checks how a message reads and writes fields through one position in its buffer, then how a
 * header, a tail and a data push are built on that. A message made over a buffer reads, and a
 * default one writes and gets its buffer on the way. A failed call leaves the position where it
 * was, except that ReadString keeps its count consumed. Payloads are handed on as the same vector
 * and not copied, which the tests check by comparing the buffer handles.
 */
#include "ConnTestSupport.hpp"

#include <orucore/Guid.hpp>

#include <limits>

using namespace conntest;
using Message = ZelConnectionMessage::Message;

namespace {

// Moves the bytes into a new vector owned by the returned handle.
MessageBuffer Bytes(std::vector<unsigned char> v) {
    return MessageBuffer(new std::vector<unsigned char>(std::move(v)));
}

// Cuts a copy of the buffer at the position, since the buffer may be longer than what was written.
// The message must have written something first, or there is no buffer to copy.
std::vector<unsigned char> Written(const Message& m) {
    std::vector<unsigned char> out(*m.GetBuffer());
    out.resize((std::size_t)m.GetPosition());
    return out;
}

}  // namespace

TEST(ConnectionMessage, ReadsBigEndianFieldsAndAdvances) {
    Message r(Bytes({0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0x2A, 0xAB}));
    uint32_t a = 0;
    uint64_t b = 0;
    ASSERT_TRUE(r.ReadUInt32(a));
    ASSERT_TRUE(r.ReadUInt64(b));
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 42u);
    // 4 + 8 of the 13 bytes are read, so one is left, too few for the ReadUInt32 below.
    EXPECT_EQ(r.GetReadRemaining(), 1u);
    EXPECT_EQ(r.GetWriteRemaining(), 0u);
    // Too few bytes: nothing consumed.
    EXPECT_FALSE(r.ReadUInt32(a));
    EXPECT_EQ(r.GetPosition(), 12u);
}

// The count announces 5 bytes but 3 follow, so the read fails with the position at 4, behind the
// count, and the target untouched. A successful read appends to the target: ">" becomes ">hi".
TEST(ConnectionMessage, ReadStringKeepsTheCountConsumedWhenBytesAreShort) {
    Message r(Bytes({0, 0, 0, 5, 'a', 'b', 'c'}));
    std::string s = "keep";
    EXPECT_FALSE(r.ReadString(s));
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(r.GetPosition(), 4u);

    Message ok(Bytes({0, 0, 0, 2, 'h', 'i'}));
    std::string t = ">";
    ASSERT_TRUE(ok.ReadString(t));
    EXPECT_EQ(t, ">hi");
}

// A check written as position + count <= length would wrap. At position 1, adding the 64-bit
// maximum gives 0; at position 4, adding the maximum minus 3 gives 0 as well. Both would pass, so
// the bound has to be compared with the space that remains.
TEST(ConnectionMessage, HugeLengthsCannotOverflowTheBoundsChecks) {
    Message r(Bytes({1, 2, 3, 4}));
    const unsigned char* p = nullptr;
    ASSERT_TRUE(r.ReadBytes(p, 1));
    EXPECT_EQ(*p, 1);
    EXPECT_FALSE(r.ReadBytes(p, std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(r.ReadBytes(p, std::numeric_limits<uint64_t>::max() - 2));
    EXPECT_EQ(r.GetPosition(), 1u);
    // A count field announcing nearly 4 GiB over 4 bytes.
    Message s(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 'x'}));
    std::string text;
    EXPECT_FALSE(s.ReadString(text));

    Message w;
    ASSERT_TRUE(w.WriteUInt32(7));
    EXPECT_FALSE(w.EnsureSpace(std::numeric_limits<uint64_t>::max()));
    EXPECT_FALSE(w.EnsureSpace(std::numeric_limits<uint64_t>::max() - 3));
    EXPECT_FALSE(w.WriteBytes("x", std::numeric_limits<uint64_t>::max()));
    EXPECT_EQ(w.GetPosition(), 4u);
}

TEST(ConnectionMessage, WritesBigEndianFields) {
    Message w;
    ASSERT_TRUE(w.WriteUInt64(1));
    // An empty string still writes its four-byte count, the zeros between the first field and the
    // count of "ab".
    ASSERT_TRUE(w.WriteString(""));
    ASSERT_TRUE(w.WriteString("ab"));
    ASSERT_TRUE(w.WriteUInt32(0x0A0B0C0D));
    EXPECT_EQ(Written(w), (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 'a', 'b', 0x0A,
                                                       0x0B, 0x0C, 0x0D}));
}

TEST(ConnectionMessage, WrongModeFailsWithoutConsuming) {
    Message w;
    uint32_t v = 0;
    EXPECT_FALSE(w.ReadUInt32(v));  // write mode, no buffer
    ASSERT_TRUE(w.WriteUInt32(5));
    EXPECT_FALSE(w.ReadUInt32(v));  // write mode with a buffer

    Message r(Bytes({0, 0, 0, 1}));
    EXPECT_FALSE(r.WriteUInt32(9));
    EXPECT_FALSE(r.EnsureSpace(1));
    EXPECT_EQ(r.GetPosition(), 0u);
    // A null buffer gives a message of length 0 whose reads fail, with no dereference.
    Message none{MessageBuffer()};
    EXPECT_FALSE(none.ReadUInt32(v));
    EXPECT_EQ(none.GetLength(), 0u);
}

TEST(ConnectionMessage, HeaderAndTailMakeTheWireExample) {
    Message w;
    ASSERT_TRUE(w.EnsureSpace(4096));
    ASSERT_TRUE(w.WriteHeader(1));
    MessageBuffer payload = Bytes({'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(w.SetTail(payload));
    ASSERT_TRUE(w.FinishWrite());
    // Compared whole and not through Written: after FinishWrite the buffer must hold exactly the
    // 20 bytes written, although 4096 were asked for. The tail is not in it, yet GetLength counts
    // both, 20 + 5 = 25.
    EXPECT_EQ(*w.GetBuffer(), (std::vector<unsigned char>{0x5A, 0x65, 0x6C, 0x21, 0, 0, 0, 0x14, 0, 0, 0, 1, 0, 0, 0, 0,
                                                           0, 0, 0, 5}));
    EXPECT_EQ(w.GetTail(), payload);  // the same vector, not a copy
    EXPECT_EQ(w.GetLength(), 25u);
}

TEST(ConnectionMessage, GuidRoundTripsThroughSixteenBytes) {
    const orucore::utility::Guid g = orucore::utility::Guid::CreateUnique();
    Message w;
    ASSERT_TRUE(w.WriteGuid(g));
    EXPECT_EQ(w.GetPosition(), 16u);
    Message r(w.GetBuffer());
    orucore::utility::Guid back;
    ASSERT_TRUE(r.ReadGuid(back));
    EXPECT_TRUE(back == g);
    // The first read used up all 16 bytes, so a second one must fail.
    EXPECT_FALSE(r.ReadGuid(back));
}

TEST(ConnectionMessage, DataPushIsValidOnlyWithAPayload) {
    ZelConnectionBlock::DataPushMessage none;
    ZelConnectionBlock::DataPushMessage empty(Bytes({}));
    ZelConnectionBlock::DataPushMessage one(Bytes({7}));
    EXPECT_EQ(none.msgid, 1);
    EXPECT_FALSE(none.IsValid());
    // A payload that is present but has no bytes is as invalid as none at all.
    EXPECT_FALSE(empty.IsValid());
    EXPECT_TRUE(one.IsValid());

    MessageBuffer body = Bytes({1, 2, 3});
    Message r(body);
    ZelConnectionBlock::DataPushMessage in;
    ASSERT_TRUE(in.Deserialize(r));
    // Deserialize takes over the reader's own buffer and leaves nothing unread.
    EXPECT_EQ(in.data, body);
    EXPECT_EQ(r.GetReadRemaining(), 0u);
}
