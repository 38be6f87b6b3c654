// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orutransport/connection/ZelConnectionRaw.hpp>

#include <boost/function.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orucore {
namespace utility {
class Guid;
}  // namespace utility
}  // namespace orucore

class ZelConnectionMessage;

// Run on the network thread each time the write queue drains; zero (or a throw) closes the
// connection.
typedef boost::function<int(ZelConnectionMessage*)> ZelFlushHandler;

// A connection that carries framed messages: a 20-byte big-endian header ("Zel!", 20,
// message id, 64-bit body length) and the body, header after body for as long as it is open.
// Reads take whatever has arrived into a buffer of the connection, held only while bytes of
// an unfinished frame wait in it, and every whole frame is taken out of it; a short body is
// copied out, a long one is read straight into its own vector. Sending copies short bodies into
// the gathered write and shares long ones. Network thread only.
class ORUTRANSPORT_API ZelConnectionMessage : public ZelConnectionRaw {
public:
    enum State { State_Created = 1, State_Header = 2, State_Body = 3 };

    static const uint32_t kMagic = 0x5A656C21;  // "Zel!"
    static const uint32_t kHeaderLength = 20;

    struct Header {
        uint32_t magic;
        uint32_t headerLength;
        uint32_t msgid;
        uint64_t bodyLength;
    };

    // Reads (mode 1) or writes (mode 2) big-endian fields over one shared byte vector.
    // Every bounds check compares against the bytes remaining, so no length can overflow it.
    class ORUTRANSPORT_API Message {
    public:
        enum Mode { Mode_Read = 1, Mode_Write = 2 };

        explicit Message(orutransport::MessageBuffer data);  // read mode over data
        Message();                             // write mode, no buffer yet
        // Write mode over storage, emptied first: its capacity is used again.
        Message(orutransport::MessageBuffer storage, Mode mode);

        uint64_t GetReadRemaining() const;
        uint64_t GetWriteRemaining() const;
        uint64_t GetLength() const;  // buffer plus tail

        bool ReadUInt32(uint32_t& value);
        bool ReadUInt64(uint64_t& value);
        // Appends the counted bytes; fails after consuming the count when they are short.
        bool ReadString(std::string& value);
        bool ReadGuid(orucore::utility::Guid& value);
        // Points at the next n bytes inside the buffer (no copy; valid while the buffer lives).
        bool ReadBytes(const unsigned char*& data, uint64_t n);
        // Read mode: marks the whole buffer consumed.
        void ConsumeAll();

        // Write mode: makes room for n more bytes at the position, new bytes zero.
        bool EnsureSpace(uint64_t n);
        bool WriteUInt32(uint32_t value);
        bool WriteUInt64(uint64_t value);
        bool WriteString(const std::string& value);
        bool WriteGuid(const orucore::utility::Guid& value);
        bool WriteBytes(const void* data, uint64_t n);
        // Magic, header length, msgid and a zero body length; all four are attempted.
        bool WriteHeader(uint32_t msgid);
        // A buffer sent after this one without being copied into it; counts as body.
        bool SetTail(orutransport::MessageBuffer data);
        // Writes the body length over the header and cuts the buffer to the bytes written.
        bool FinishWrite();

        orutransport::MessageBuffer GetBuffer() const { return buffer; }
        orutransport::MessageBuffer GetTail() const { return tail; }
        uint64_t GetPosition() const { return position; }
        int32_t GetMode() const { return mode; }

    private:
        uint64_t Remaining() const;
        void PutUInt32(uint32_t value);

        orutransport::MessageBuffer buffer;
        orutransport::MessageBuffer tail;
        uint64_t position;
        int32_t mode;
    };

    // The base of the message kinds given to Send.
    class ORUTRANSPORT_API ProtocolMessage {
    public:
        explicit ProtocolMessage(int messageId) : msgid(messageId) {}
        virtual ~ProtocolMessage();
        // Reads the body from a read-mode Message.
        virtual bool Deserialize(Message& reader) = 0;
        // Writes the body into a write-mode Message, as fields, as a tail, or both.
        virtual bool Serialize(Message& writer) = 0;
        // Whether the message may be sent; true in this base.
        virtual bool IsValid();

        int32_t msgid;
    };

    ZelConnectionMessage(ZelConnectionEnv* environment, ZelConnectionParent* owner);
    virtual ~ZelConnectionMessage();

    // Frames the message and queues header and body; true means queued, not written.
    // Network thread. False (logged) for an invalid message, a serialization failure or a
    // closed connection; nothing is queued then and the connection stays as it was.
    bool Send(ProtocolMessage& message);

    // Network thread. PauseReading: once the current read's frames are taken out, no read
    // starts (a body being read is finished first) until ResumeReading, which reads on; both
    // idempotent. The host stops the peer through the socket this way while it catches up.
    void PauseReading();
    void ResumeReading();

    // Bodies longer than this close the connection before any memory is taken for them.
    // Default: no limit. Set it before Start.
    void SetMaxBodyLength(uint64_t maximum) { maxBodyLength = maximum; }
    uint64_t GetMaxBodyLength() const { return maxBodyLength; }

    // A closing connection that writes no byte for this long is closed without flushing
    // (WatchFlushingClose). Default kDefaultFlushStallPeriod (10 s). Network thread.
    void SetFlushStallPeriod(int32_t milliseconds) { flushStallPeriod = milliseconds; }
    int32_t GetFlushStallPeriod() const { return flushStallPeriod; }

    // Set by the owner inside its accept or connect handler, before Start.
    ZelFlushHandler flushHandler;

protected:
    // Starts the read cycle.
    virtual bool Start() override;
    virtual bool ReadHandler(orutransport::MessageBuffer buffer) override;
    virtual bool WriteHandler() override;
    virtual bool ReadSomeHandler(std::size_t bytes) override;
    virtual bool ReadReadyHandler() override;
    // One complete message; false closes the connection. This version logs and discards it.
    virtual bool ProcessMessage(Header& hdr, Message& message);
    // Runs after the messages taken out of one read have been processed, also when a bad frame
    // is about to close the connection; false closes it. This version answers true.
    virtual bool ReadBurstEnd();

private:
    bool ReadHeaderStart();
    // Reads more into the read buffer, or waits without one when it holds no unfinished frame.
    bool ReadMore();
    // Takes every whole frame out of the read buffer, then reads on.
    bool ParseFrames();
    bool ReadHeaderFinish(const unsigned char* bytes);
    bool ReadBodyStart();
    bool ReadBodyContinue();
    bool ReadBodyFinish(orutransport::MessageBuffer buffer);

    int32_t state;
    Header header;
    std::unique_ptr<unsigned char[]> readbuf;  // only while it holds bytes or a read is due
    std::size_t readBegin;                     // the unparsed bytes of readbuf
    std::size_t readEnd;
    bool readFilled;  // the last read filled all the room it was given: more is likely waiting
    bool readPaused;
    bool readHeld;    // a read is due once reading resumes
    orutransport::MessageBuffer headerbuf;  // a header read on its own, after a long body
    bool headerAlone;         // the last body was long: the next header is read by itself
    orutransport::MessageBuffer bodybuf;   // a new one for every body too long for readbuf
    orutransport::MessageBuffer sendHead;  // reused to frame every message sent
    uint64_t maxBodyLength;
};
