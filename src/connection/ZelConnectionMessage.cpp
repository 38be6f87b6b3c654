#include <orutransport/connection/ZelConnectionMessage.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <orucore/Guid.hpp>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

using orutransport::MessageBuffer;

namespace {

// Bodies are read in pieces of this size, so that the memory held for a body grows with the
// bytes that have arrived, whatever length its header announced.
const std::size_t kBodyChunk = 64 * 1024;

// Capacity reserved for a body before its bytes arrive. An announced length is a claim, not
// memory: reserving all of it lets one header take the address space, the commit charge
// under strict overcommit, or abort a sanitizer's allocator, which never fails with bad_alloc.
// Bodies up to this size are read without a copy; longer ones double their capacity as they
// fill it, so each byte moves at most once more.
const std::size_t kBodyReserveAhead = 16 * 1024 * 1024;

// The read buffer: bodies that fit in it with their header are copied out of it whole.
const std::size_t kReadBufferBytes = 64 * 1024;

// A framing scratch buffer that grew past this is not kept.
const std::size_t kSendHeadKeep = 4096;

// Room made for the header of a message that is sent. Fields a message writes after the header
// grow the buffer as they need; a larger fixed reserve would be held by every queued message.
const uint64_t kSendHeaderSpace = ZelConnectionMessage::kHeaderLength;

}  // namespace

const uint32_t ZelConnectionMessage::kMagic;
const uint32_t ZelConnectionMessage::kHeaderLength;

ZelConnectionMessage::Message::Message(MessageBuffer data) : buffer(data), position(0), mode(Mode_Read) {}

ZelConnectionMessage::Message::Message() : position(0), mode(Mode_Write) {}

ZelConnectionMessage::Message::Message(MessageBuffer storage, Mode m) : buffer(storage), position(0), mode(m) {
    if (mode == Mode_Write && buffer) buffer->clear();
}

uint64_t ZelConnectionMessage::Message::Remaining() const {
    if (!buffer || position >= buffer->size()) return 0;
    return buffer->size() - position;
}

uint64_t ZelConnectionMessage::Message::GetReadRemaining() const {
    return mode == Mode_Read ? Remaining() : 0;
}

uint64_t ZelConnectionMessage::Message::GetWriteRemaining() const {
    return mode == Mode_Write ? Remaining() : 0;
}

uint64_t ZelConnectionMessage::Message::GetLength() const {
    return (buffer ? buffer->size() : 0) + (tail ? tail->size() : 0);
}

bool ZelConnectionMessage::Message::ReadUInt32(uint32_t& value) {
    if (GetReadRemaining() < 4) return false;
    const unsigned char* p = buffer->data() + position;
    value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    position += 4;
    return true;
}

bool ZelConnectionMessage::Message::ReadUInt64(uint64_t& value) {
    if (GetReadRemaining() < 8) return false;
    uint32_t high = 0;
    uint32_t low = 0;
    ReadUInt32(high);
    ReadUInt32(low);
    value = (uint64_t(high) << 32) | low;
    return true;
}

bool ZelConnectionMessage::Message::ReadString(std::string& value) {
    uint32_t count = 0;
    if (!ReadUInt32(count)) return false;
    if (GetReadRemaining() < count) return false;  // the count stays consumed
    value.append(reinterpret_cast<const char*>(buffer->data() + position), count);
    position += count;
    return true;
}

bool ZelConnectionMessage::Message::ReadGuid(orucore::utility::Guid& value) {
    if (GetReadRemaining() < 16) return false;
    orucore::utility::GuidFromBytes(value, buffer->data() + position);
    position += 16;
    return true;
}

bool ZelConnectionMessage::Message::ReadBytes(const unsigned char*& data, uint64_t n) {
    if (mode != Mode_Read || !buffer || GetReadRemaining() < n) return false;
    data = buffer->data() + position;
    position += n;
    return true;
}

void ZelConnectionMessage::Message::ConsumeAll() {
    if (mode == Mode_Read && buffer) position = buffer->size();
}

bool ZelConnectionMessage::Message::EnsureSpace(uint64_t n) {
    if (mode != Mode_Write) return false;
    if (buffer && position <= buffer->size() && buffer->size() - position >= n) return true;
    const uint64_t limit = std::min<uint64_t>(std::numeric_limits<std::size_t>::max(),
                                              std::vector<unsigned char>().max_size());
    if (position > limit || n > limit - position) return false;
    try {
        if (!buffer) buffer = boost::make_shared<std::vector<unsigned char>>();
        buffer->resize(static_cast<std::size_t>(position + n));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void ZelConnectionMessage::Message::PutUInt32(uint32_t value) {
    unsigned char* p = buffer->data() + position;
    p[0] = (unsigned char)(value >> 24);
    p[1] = (unsigned char)(value >> 16);
    p[2] = (unsigned char)(value >> 8);
    p[3] = (unsigned char)value;
    position += 4;
}

bool ZelConnectionMessage::Message::WriteUInt32(uint32_t value) {
    if (!EnsureSpace(4)) return false;
    PutUInt32(value);
    return true;
}

bool ZelConnectionMessage::Message::WriteUInt64(uint64_t value) {
    if (!EnsureSpace(8)) return false;
    PutUInt32((uint32_t)(value >> 32));
    PutUInt32((uint32_t)value);
    return true;
}

bool ZelConnectionMessage::Message::WriteString(const std::string& value) {
    if (value.size() > std::numeric_limits<uint32_t>::max()) return false;
    const uint32_t count = (uint32_t)value.size();
    if (!WriteUInt32(count)) return false;
    if (count == 0) return true;
    if (!EnsureSpace(count)) return false;  // the count stays written
    std::memcpy(buffer->data() + position, value.data(), count);
    position += count;
    return true;
}

bool ZelConnectionMessage::Message::WriteGuid(const orucore::utility::Guid& value) {
    if (!EnsureSpace(16)) return false;
    orucore::utility::GuidToBytes(value, buffer->data() + position);
    position += 16;
    return true;
}

bool ZelConnectionMessage::Message::WriteBytes(const void* data, uint64_t n) {
    if (!EnsureSpace(n)) return false;
    if (n > 0) std::memcpy(buffer->data() + position, data, static_cast<std::size_t>(n));
    position += n;
    return true;
}

bool ZelConnectionMessage::Message::WriteHeader(uint32_t msgid) {
    bool ok = WriteUInt32(kMagic);
    ok = WriteUInt32(kHeaderLength) && ok;
    ok = WriteUInt32(msgid) && ok;
    ok = WriteUInt64(0) && ok;
    return ok;
}

bool ZelConnectionMessage::Message::SetTail(MessageBuffer data) {
    tail = data;
    return true;
}

bool ZelConnectionMessage::Message::FinishWrite() {
    if (mode != Mode_Write || !buffer || position < kHeaderLength || position > buffer->size()) return false;
    const uint64_t bodyLength = (tail ? tail->size() : 0) + position - kHeaderLength;
    unsigned char* p = buffer->data() + 12;
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(bodyLength >> (56 - 8 * i));
    buffer->resize(static_cast<std::size_t>(position));
    return true;
}

ZelConnectionMessage::ProtocolMessage::~ProtocolMessage() {}

bool ZelConnectionMessage::ProtocolMessage::IsValid() {
    return true;
}

ZelConnectionMessage::ZelConnectionMessage(ZelConnectionEnv* environment, ZelConnectionParent* owner)
    : ZelConnectionRaw(environment, owner),
      state(State_Created),
      header{0, 0, 0, 0},
      readBegin(0),
      readEnd(0),
      readFilled(false),
      readPaused(false),
      readHeld(false),
      headerAlone(false),
      maxBodyLength(std::numeric_limits<uint64_t>::max()) {
    ZelConnectionLog("ZelConnectionMessage::ctor: %x", (unsigned)(uintptr_t)this);
}

ZelConnectionMessage::~ZelConnectionMessage() {
    ZelConnectionLog("ZelConnectionMessage::dtor: %x: closing in state=%d", (unsigned)(uintptr_t)this, (int)state);
}

bool ZelConnectionMessage::Start() {
    return ReadHeaderStart();
}

bool ZelConnectionMessage::ReadHeaderStart() {
    state = State_Header;
    return ReadMore();
}

void ZelConnectionMessage::PauseReading() {
    if (!readPaused) ZelConnectionLog("ZelConnectionMessage::PauseReading: conn=%x", (unsigned)(uintptr_t)this);
    readPaused = true;
}

void ZelConnectionMessage::ResumeReading() {
    assert(env->IsNetworkThread());
    readPaused = false;
    if (!readHeld || closed) return;
    readHeld = false;
    ZelConnectionLog("ZelConnectionMessage::ResumeReading: conn=%x, reading on", (unsigned)(uintptr_t)this);
    if (!ReadMore()) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: error reading with conn=%x", (unsigned)(uintptr_t)this);
        Close();
    }
}

bool ZelConnectionMessage::ReadMore() {
    if (readPaused) {
        readHeld = true;
        return true;
    }
    if (readBegin == readEnd && state == State_Header && headerAlone) {
        // Long bodies tend to follow long bodies: the header alone, so that the body after
        // it can go straight into its own vector again.
        readbuf.reset();
        readBegin = readEnd = 0;
        try {
            if (!headerbuf) headerbuf = boost::make_shared<std::vector<unsigned char>>(kHeaderLength);
        } catch (const std::exception&) {
            ZelConnectionLog("ZelConnectionMessage::ReadHeaderStart: exception while allocating headerbuf");
            return false;
        }
        return ReadStart(headerbuf);
    }
    if (readBegin == readEnd) {
        readBegin = readEnd = 0;
        // Nothing unfinished: a connection that has read all there was holds no read buffer.
        // A read that filled the buffer keeps it only while more bytes are already waiting.
        boost::system::error_code ec;
        if (!readFilled || !readbuf || socket.available(ec) == 0 || ec) {
            readbuf.reset();
            return ReadWaitStart();
        }
    }
    // The unfinished frame moves to the front, where one that fits the buffer can complete.
    if (readBegin > 0) {
        std::memmove(readbuf.get(), readbuf.get() + readBegin, readEnd - readBegin);
        readEnd -= readBegin;
        readBegin = 0;
    }
    return ReadSomeStart(readbuf.get() + readEnd, kReadBufferBytes - readEnd);
}

bool ZelConnectionMessage::ReadReadyHandler() {
    try {
        if (!readbuf) readbuf.reset(new unsigned char[kReadBufferBytes]);
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionMessage::ReadHeaderStart: exception while allocating headerbuf");
        return false;
    }
    readBegin = readEnd = 0;
    return ReadSomeStart(readbuf.get(), kReadBufferBytes);
}

bool ZelConnectionMessage::ReadSomeHandler(std::size_t bytes) {
    readFilled = readEnd + bytes == kReadBufferBytes;
    readEnd += bytes;
    return ParseFrames();
}

bool ZelConnectionMessage::ParseFrames() {
    bool ok = true;
    bool bodyOutstanding = false;
    while (ok) {
        const std::size_t available = readEnd - readBegin;
        const unsigned char* at = readbuf.get() + readBegin;
        if (state == State_Header) {
            if (available < kHeaderLength) break;
            ZelConnectionLog("ZelConnectionMessage::ReadHandler: conn=%x, state=%d, len=%d", (unsigned)(uintptr_t)this,
                             (int)state, (int)kHeaderLength);
            readBegin += kHeaderLength;
            ok = ReadHeaderFinish(at);
            if (!ok) {
                ZelConnectionLog("ZelConnectionMessage:ReadHandler: failed to read in header");
                break;
            }
            ok = ReadBodyStart();
            continue;
        }
        if (!bodybuf) {
            // A body that fits the buffer is copied out once it is whole.
            if (available < header.bodyLength) break;
            const std::size_t length = (std::size_t)header.bodyLength;
            MessageBuffer body;
            try {
                body = boost::make_shared<std::vector<unsigned char>>(at, at + length);
            } catch (const std::exception&) {
                ZelConnectionLog("ZelConnectionMessage::ReadBodyStart: exception while allocating body");
                ok = false;
                break;
            }
            readBegin += length;
            ZelConnectionLog("ZelConnectionMessage::ReadHandler: conn=%x, state=%d, len=%d", (unsigned)(uintptr_t)this,
                             (int)state, (int)length);
            ok = ReadBodyFinish(body);
            if (!ok) ZelConnectionLog("ZelConnectionMessage:ReadHandler: failed to read in body");
            state = State_Header;
            continue;
        }
        // A long body takes what has arrived of it (within its reserve: no reallocation) and
        // the rest is read straight into it.
        const std::size_t take = (std::size_t)std::min<uint64_t>(available, header.bodyLength - bodybuf->size());
        if (take > 0) {
            bodybuf->insert(bodybuf->end(), at, at + take);
            readBegin += take;
            ZelConnectionLog("ZelConnectionMessage::ReadHandler: conn=%x, state=%d, len=%d", (unsigned)(uintptr_t)this,
                             (int)state, (int)bodybuf->size());
        }
        if (bodybuf->size() < header.bodyLength) {
            bodyOutstanding = true;
            break;
        }
        ok = ReadBodyFinish(bodybuf);
        if (!ok) ZelConnectionLog("ZelConnectionMessage:ReadHandler: failed to read in body");
        state = State_Header;
        headerAlone = true;
    }
    // What was taken out before a bad frame is handed on before the connection closes.
    ok = ReadBurstEnd() && ok;
    if (!ok) return false;
    if (!bodyOutstanding) return ReadMore();
    readbuf.reset();  // every byte in it went into the body
    readBegin = readEnd = 0;
    readFilled = false;
    return ReadBodyContinue();
}

bool ZelConnectionMessage::ReadHandler(MessageBuffer buffer) {
    ZelConnectionLog("ZelConnectionMessage::ReadHandler: conn=%x, state=%d, len=%d", (unsigned)(uintptr_t)this,
                     (int)state, buffer ? (int)buffer->size() : 0);
    switch (state) {
    case State_Header:
        if (buffer && buffer == headerbuf && buffer->size() == kHeaderLength && ReadHeaderFinish(buffer->data())) {
            if (!ReadBodyStart()) return false;
            if (bodybuf) return ReadBodyContinue();
            headerAlone = false;  // a short body: back to reading whatever arrives
            return ReadMore();
        }
        ZelConnectionLog("ZelConnectionMessage:ReadHandler: failed to read in header");
        return false;
    case State_Body:
        // One more piece of the body has arrived; read the next until it is complete.
        if (buffer && buffer == bodybuf && buffer->size() < header.bodyLength) return ReadBodyContinue();
        if (buffer && buffer == bodybuf && ReadBodyFinish(buffer)) {
            if (!ReadBurstEnd()) return false;
            headerAlone = true;
            return ReadHeaderStart();
        }
        ZelConnectionLog("ZelConnectionMessage:ReadHandler: failed to read in body");
        return false;
    default:
        ZelConnectionLog("ZelConnectionMessage:ReadHandler: failing in illegal state");
        return false;
    }
}

bool ZelConnectionMessage::ReadHeaderFinish(const unsigned char* bytes) {
    const unsigned char* cursor = bytes;
    ParseUInt32(cursor, header.magic);
    ParseUInt32(cursor, header.headerLength);
    ParseUInt32(cursor, header.msgid);
    ParseUInt64(cursor, header.bodyLength);
    if (header.magic != kMagic || header.headerLength != kHeaderLength) {
        ZelConnectionLog("ZelConnectionMessage::ReadHeaderFinish: received corrupted header");
        return false;
    }
    return true;
}

bool ZelConnectionMessage::ReadBodyStart() {
    if (header.bodyLength > maxBodyLength) {
        ZelConnectionLog("ZelConnectionMessage::ReadBodyStart: message too large: len=%lld, max=%lld",
                         (long long)header.bodyLength, (long long)maxBodyLength);
        return false;
    }
    bodybuf.reset();
    state = State_Body;
    if (header.bodyLength <= kReadBufferBytes - kHeaderLength) return true;  // copied out of readbuf
    try {
        if (header.bodyLength > std::numeric_limits<std::size_t>::max()) throw std::length_error("body length");
        MessageBuffer body = boost::make_shared<std::vector<unsigned char>>();
        // A length no vector can hold is refused now rather than when the body reaches it.
        if (header.bodyLength > body->max_size()) throw std::length_error("body length");
        // Address space only: pages are touched as the pieces arrive, and up to the reserve
        // ahead the vector never moves, so no received byte is copied twice.
        body->reserve(static_cast<std::size_t>(std::min<uint64_t>(header.bodyLength, kBodyReserveAhead)));
        bodybuf = body;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionMessage::ReadBodyStart: exception while allocating body");
        return false;
    }
    return true;
}

bool ZelConnectionMessage::ReadBodyContinue() {
    const std::size_t have = bodybuf->size();
    // Pieces end on whole multiples of the piece size, also after bytes taken from readbuf.
    const std::size_t piece = (std::size_t)std::min<uint64_t>(header.bodyLength - have, kBodyChunk - have % kBodyChunk);
    if (have + piece > bodybuf->capacity()) {
        const uint64_t grown = std::max<uint64_t>(have + piece, 2 * (uint64_t)bodybuf->capacity());
        try {
            bodybuf->reserve(static_cast<std::size_t>(std::min<uint64_t>(header.bodyLength, grown)));
        } catch (const std::exception&) {
            ZelConnectionLog("ZelConnectionMessage::ReadBodyStart: exception while allocating body");
            return false;
        }
    }
    bodybuf->resize(have + piece);  // within the reserved capacity
    return ReadStart(bodybuf, have);
}

bool ZelConnectionMessage::ReadBodyFinish(MessageBuffer buffer) {
    if (!buffer || buffer->size() != header.bodyLength) {
        ZelConnectionLog("ZelConnectionMessage::ReadBodyFinish: received insane body");
        return false;
    }
    Message message(buffer);
    const bool processed = ProcessMessage(header, message);
    bodybuf.reset();  // whoever took a share of the body in ProcessMessage owns it now
    if (processed) return true;
    ZelConnectionLog("ZelConnectionMessage::ReadBodyFinish: failed to process message");
    return false;
}

bool ZelConnectionMessage::ReadBurstEnd() {
    return true;
}

bool ZelConnectionMessage::ProcessMessage(Header& hdr, Message& message) {
    (void)message;
    ZelConnectionLog("ZelConnectionMessage::ProcessMessage: id=%d, len=%d", (int)hdr.msgid, (int)hdr.bodyLength);
    return true;
}

bool ZelConnectionMessage::WriteHandler() {
    ZelConnectionLog("ZelConnectionMessage::WriteHandler: conn=%x, state=%d", (unsigned)(uintptr_t)this, (int)state);
    if (flushHandler.empty()) return true;
    try {
        return flushHandler(this) != 0;
    } catch (const std::exception& e) {
        ZelConnectionLog("ZelConnectionMessage::WriteHandler: exception in flush handler, conn=%x: %s",
                         (unsigned)(uintptr_t)this, e.what());
    } catch (...) {
        ZelConnectionLog("ZelConnectionMessage::WriteHandler: exception in flush handler, conn=%x",
                         (unsigned)(uintptr_t)this);
    }
    return false;
}

bool ZelConnectionMessage::Send(ProtocolMessage& message) {
    if (closed) {
        ZelConnectionLog("ZelConnectionMessage::Send: could not send message due to buffer failure");
        return false;
    }
    assert(env->IsNetworkThread());
    bool valid = false;
    bool serialized = false;
    try {
        if (!sendHead) sendHead = boost::make_shared<std::vector<unsigned char>>();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionMessage::Send: could not send message due to serialization failure");
        return false;
    }
    Message w(sendHead, Message::Mode_Write);
    try {
        valid = message.IsValid();
        if (valid) {
            serialized = w.EnsureSpace(kSendHeaderSpace);
            serialized = w.WriteHeader((uint32_t)message.msgid) && serialized;
            serialized = serialized && message.Serialize(w);
            serialized = serialized && w.FinishWrite();
        }
    } catch (const std::exception&) {
        serialized = false;
    }
    if (!valid) {
        ZelConnectionLog("ZelConnectionMessage::Send: could not send message due to being invalid");
        return false;
    }
    if (!serialized) {
        ZelConnectionLog("ZelConnectionMessage::Send: could not send message due to serialization failure");
        return false;
    }
    const MessageBuffer head = w.GetBuffer();
    MessageBuffer tail = w.GetTail();
    if (tail && tail->empty()) tail.reset();
    // The header bytes are copied into the write, so the framing buffer serves the next message.
    const bool queued = WriteStart(head->data(), head->size(), tail);
    if (sendHead->capacity() > kSendHeadKeep) sendHead.reset();
    if (!queued) {
        ZelConnectionLog("ZelConnectionMessage::Send: could not send message due to buffer failure");
        return false;
    }
    ZelConnectionLog("ZelConnectionMessage::Send: sent data, conn=%x, len=%d, msgid=%d", (unsigned)(uintptr_t)this,
                     (int)(head->size() + (tail ? tail->size() : 0)), (int)message.msgid);
    return true;
}
