// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orutransport/connection/ZelConnection.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

class ZelConnectionRaw;

// Run once, on the network thread, when the connection closes, before its socket is closed
// and before the parent hears of it. A throw is logged and the close goes on.
typedef boost::function<void(ZelConnectionRaw*)> ZelCloseHandler;

// A connection with whole-buffer reads, reads of whatever has arrived, and a FIFO write queue
// gathered into bounded batches of which exactly one is on the wire at a time: a batch is one
// buffer-sequence write of its copied small pieces and its shared large buffers, in queue
// order. It owns itself from Init until Close. Network thread only.
class ORUTRANSPORT_API ZelConnectionRaw : public ZelConnection {
public:
    ZelConnectionRaw(ZelConnectionEnv* environment, ZelConnectionParent* owner);
    virtual ~ZelConnectionRaw();

    // Runs closeHandler, closes the socket, tells the parent and drops the own reference,
    // which may destroy the connection. Idempotent.
    virtual void Close() override;

    // A reference that does not keep the connection alive; empty once it has closed and gone.
    // Network thread.
    boost::weak_ptr<ZelConnectionRaw> GetWeakPtr() const { return self; }

    // Set by the owner inside its accept or connect handler, before Start.
    ZelCloseHandler closeHandler;

    // The owner will close this connection once its queued output is written. From now on a
    // stall period (ZelConnectionMessage::SetFlushStallPeriod) in which no byte is written
    // closes it at once, unflushed and logged, so that a peer that stops reading cannot hold
    // the close open for ever. Network thread; idempotent; nothing once closed.
    void WatchFlushingClose();

    static const int32_t kDefaultFlushStallPeriod = 10000;  // milliseconds

protected:
    // Stores the connection's own reference; called once by the factory.
    virtual bool Init(boost::shared_ptr<ZelConnectionRaw>& ptr);

    // Reads exactly the bytes from offset to the buffer's end into the buffer; ReadHandler
    // gets the buffer when all have arrived. False (logged) when closed, when a read is
    // pending or when it cannot start; the connection stays as it was.
    bool ReadStart(orutransport::MessageBuffer buffer);
    bool ReadStart(orutransport::MessageBuffer buffer, std::size_t offset);

    // Reads at least one byte, as many as have arrived and fit, into data; ReadSomeHandler
    // gets the count. Refused like ReadStart, also for length 0.
    // The bytes stay owned by the caller, who keeps them until ReadSomeHandler runs.
    bool ReadSomeStart(unsigned char* data, std::size_t length);
    // Waits, holding no buffer, until bytes have arrived or the stream has ended; then
    // ReadReadyHandler runs. Refused like ReadStart.
    bool ReadWaitStart();

    // Queues the buffer behind the others: shared when it is large, copied when it is short;
    // false (logged) once closed or when the next write cannot start.
    bool WriteStart(orutransport::MessageBuffer buffer);
    // Queues head (copied now; head may be reused once this returns) and then body, if any, as
    // the buffer above. Refused like it, with nothing queued.
    bool WriteStart(const unsigned char* head, std::size_t headLength, orutransport::MessageBuffer body);

    // A read has filled its buffer; false closes the connection.
    virtual bool ReadHandler(orutransport::MessageBuffer buffer);
    // bytes (at least one) have arrived at the data given to ReadSomeStart; false closes the
    // connection. This version answers false.
    virtual bool ReadSomeHandler(std::size_t bytes);
    // The wait of ReadWaitStart has ended; false closes the connection. This version answers
    // false.
    virtual bool ReadReadyHandler();
    // The write queue has drained; false closes the connection.
    virtual bool WriteHandler();

    // Big-endian fields at the cursor, which advances; no bounds check.
    static void ParseUInt32(const unsigned char*& cursor, uint32_t& out);
    static void ParseUInt64(const unsigned char*& cursor, uint64_t& out);

    friend class ZelConnectionRawFactory;

private:
    // One write: pieces in order, each a range of the copied bytes or a whole shared buffer.
    struct WriteBatch {
        struct Piece {
            orutransport::MessageBuffer shared;    // empty: bytes [offset, offset + length) of `copied`
            std::size_t offset;
            std::size_t length;
        };
        std::vector<unsigned char> copied;
        std::vector<Piece> pieces;
        std::size_t total = 0;
    };

    enum ReadKind { Read_Exact, Read_Some, Read_Wait };

    // buffer (exact reads) keeps the bytes alive; data and length are where they go.
    bool StartRead(ReadKind kind, orutransport::MessageBuffer buffer, unsigned char* data, std::size_t length);
    // The batch that takes a piece of copy bytes copied and shared buffers more; opens one
    // when the last is on the wire or would grow past its bounds.
    WriteBatch& OpenBatch(std::size_t copy, std::size_t shared);
    void Queue(const unsigned char* data, std::size_t length, const orutransport::MessageBuffer& owner);
    bool WriteContinue();
    static void StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes, ReadKind kind,
                                  orutransport::MessageBuffer buffer, std::size_t expected,
                                  boost::shared_ptr<ZelConnectionRaw> connection);
    static void StaticWriteHandler(const boost::system::error_code& ec, std::size_t bytes, std::size_t expected,
                                   boost::shared_ptr<ZelConnectionRaw> connection);

    bool readInProgress;
    bool writeInProgress;  // the front batch is on the wire
    std::list<WriteBatch> writeQueue;
    std::list<WriteBatch> spareBatch;  // at most one, kept while the queue is not empty
    std::vector<boost::asio::const_buffer> writeSequence;  // of the batch on the wire
    boost::shared_ptr<ZelConnectionRaw> self;  // from Init to Close

protected:
    int32_t flushStallPeriod;  // milliseconds

private:
    static void StaticStallCheck(const boost::system::error_code& ec, boost::weak_ptr<ZelConnectionRaw> connection);
    void StallCheckArm();

    // The stall watch of a flushing close: pieces of writes that went out, and their count at
    // the previous check.
    boost::shared_ptr<boost::asio::steady_timer> stallTimer;
    uint64_t writeProgress;
    uint64_t writeProgressChecked;
};
