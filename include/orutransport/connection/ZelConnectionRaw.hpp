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

class ZelConnectionRaw;

// Run once, on the network thread, when the connection closes, before its socket is closed
// and before the parent hears of it. A throw is logged and the close goes on.
typedef boost::function<void(ZelConnectionRaw*)> ZelCloseHandler;

// A connection with whole-buffer reads and a FIFO write queue of which exactly one buffer is
// on the wire at a time. It owns itself from Init until Close. Network thread only.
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

    // Queues the buffer (shared, not copied) behind the others; false (logged) once closed or
    // when the next write cannot start.
    bool WriteStart(orutransport::MessageBuffer buffer);

    // A read has filled its buffer; false closes the connection.
    virtual bool ReadHandler(orutransport::MessageBuffer buffer);
    // The write queue has drained; false closes the connection.
    virtual bool WriteHandler();

    // Big-endian fields at the cursor, which advances; no bounds check.
    static void ParseUInt32(const unsigned char*& cursor, uint32_t& out);
    static void ParseUInt64(const unsigned char*& cursor, uint64_t& out);

    friend class ZelConnectionRawFactory;

private:
    bool WriteContinue();
    static void StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes,
                                  orutransport::MessageBuffer buffer, std::size_t expected,
                                  boost::shared_ptr<ZelConnectionRaw> connection);
    static void StaticWriteHandler(const boost::system::error_code& ec, std::size_t bytes,
                                   orutransport::MessageBuffer buffer,
                                   boost::shared_ptr<ZelConnectionRaw> connection);

    bool readInProgress;
    bool writeInProgress;
    std::list<orutransport::MessageBuffer> writeQueue;
    orutransport::MessageBuffer writeBuffer;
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
