#include <orutransport/connection/ZelConnectionRaw.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <cassert>
#include <chrono>
#include <exception>

using orutransport::MessageBuffer;

ZelConnectionRaw::ZelConnectionRaw(ZelConnectionEnv* environment, ZelConnectionParent* owner)
    : ZelConnection(environment, owner),
      readInProgress(false),
      writeInProgress(false),
      flushStallPeriod(kDefaultFlushStallPeriod),
      writeProgress(0),
      writeProgressChecked(0) {}

ZelConnectionRaw::~ZelConnectionRaw() {
    ZelConnectionLog("ZelConnectionRaw::dtor: closing with conn=%x, closed=%d", (unsigned)(uintptr_t)this,
                     closed ? 1 : 0);
    ZelConnectionRaw::Close();
}

bool ZelConnectionRaw::Init(boost::shared_ptr<ZelConnectionRaw>& ptr) {
    self = ptr;
    return true;
}

void ZelConnectionRaw::Close() {
    ZelConnectionLog("ZelConnectionRaw::Close: closing with conn=%x, closed=%d", (unsigned)(uintptr_t)this,
                     closed ? 1 : 0);
    if (closed) return;
    // Keeps the object alive to the end of this call even when a callee drops the last
    // other reference.
    boost::shared_ptr<ZelConnectionRaw> keep = self;
    // Moved out first: a handler that closes the connection again cannot run itself twice.
    ZelCloseHandler handler;
    handler.swap(closeHandler);
    if (!handler.empty()) {
        try {
            handler(this);
        } catch (const std::exception& e) {
            ZelConnectionLog("ZelConnectionRaw::Close: exception in close handler, conn=%x: %s",
                             (unsigned)(uintptr_t)this, e.what());
        } catch (...) {
            ZelConnectionLog("ZelConnectionRaw::Close: exception in close handler, conn=%x", (unsigned)(uintptr_t)this);
        }
    }
    if (stallTimer) stallTimer->cancel();
    ZelConnection::Close();
    self.reset();
}

void ZelConnectionRaw::WatchFlushingClose() {
    if (closed || stallTimer) return;
    assert(env->IsNetworkThread());
    try {
        stallTimer = boost::make_shared<boost::asio::steady_timer>(env->GetIoService());
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::WatchFlushingClose: conn=%x, no timer, closing without flushing",
                         (unsigned)(uintptr_t)this);
        Close();
        return;
    }
    writeProgressChecked = writeProgress;
    StallCheckArm();
}

void ZelConnectionRaw::StallCheckArm() {
    stallTimer->expires_after(std::chrono::milliseconds(flushStallPeriod > 0 ? flushStallPeriod : 0));
    boost::weak_ptr<ZelConnectionRaw> ref = self;
    stallTimer->async_wait([ref](const boost::system::error_code& ec) { StaticStallCheck(ec, ref); });
}

void ZelConnectionRaw::StaticStallCheck(const boost::system::error_code& ec, boost::weak_ptr<ZelConnectionRaw> ref) {
    boost::shared_ptr<ZelConnectionRaw> connection = ref.lock();
    if (ec || !connection || connection->closed) return;
    if (connection->writeProgress != connection->writeProgressChecked) {
        connection->writeProgressChecked = connection->writeProgress;
        connection->StallCheckArm();
        return;
    }
    ZelConnectionLog("ZelConnectionRaw::StaticStallCheck: conn=%x, closing without flushing, no byte written for %d ms",
                     (unsigned)(uintptr_t)connection.get(), (int)connection->flushStallPeriod);
    connection->Close();
}

bool ZelConnectionRaw::ReadStart(MessageBuffer buffer) {
    return ReadStart(buffer, 0);
}

bool ZelConnectionRaw::ReadStart(MessageBuffer buffer, std::size_t offset) {
    if (closed) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, refused on a closed connection",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    assert(env->IsNetworkThread());
    if (readInProgress) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, illegal second read", (unsigned)(uintptr_t)this);
        return false;
    }
    if (!buffer || offset > buffer->size()) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, could not start async read",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    try {
        const std::size_t expected = buffer->size() - offset;
        boost::shared_ptr<ZelConnectionRaw> keep = self;
        boost::asio::async_read(socket, boost::asio::buffer(buffer->data() + offset, expected),
                                [buffer, expected, keep](const boost::system::error_code& ec, std::size_t bytes) {
                                    StaticReadHandler(ec, bytes, buffer, expected, keep);
                                });
        readInProgress = true;
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, async read now in progress, len=%d",
                         (unsigned)(uintptr_t)this, (int)expected);
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, could not start async read",
                         (unsigned)(uintptr_t)this);
        return false;
    }
}

void ZelConnectionRaw::StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes,
                                         MessageBuffer buffer, std::size_t expected,
                                         boost::shared_ptr<ZelConnectionRaw> connection) {
    connection->readInProgress = false;
    if (ec || connection->closed) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: error reading with conn=%x, err=%d, closed=%d",
                         (unsigned)(uintptr_t)connection.get(), ec.value(), connection->closed ? 1 : 0);
        connection->Close();
    } else if (bytes != expected) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: size mismatch with conn=%x, len=%d, buflen=%d",
                         (unsigned)(uintptr_t)connection.get(), (int)bytes, (int)expected);
        connection->Close();
    } else if (!connection->ReadHandler(buffer)) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: error reading with conn=%x",
                         (unsigned)(uintptr_t)connection.get());
        connection->Close();
    }
}

bool ZelConnectionRaw::WriteStart(MessageBuffer buffer) {
    if (closed) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, refused on a closed connection",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    assert(env->IsNetworkThread());
    if (!buffer) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, could not start async write",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    writeQueue.push_back(buffer);
    return WriteContinue();
}

bool ZelConnectionRaw::WriteContinue() {
    if (writeInProgress) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, pausing due to exisiting write, queuelen=%d",
                         (unsigned)(uintptr_t)this, (int)writeQueue.size());
        return true;
    }
    if (writeQueue.empty()) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, pausing due to empty queue",
                         (unsigned)(uintptr_t)this);
        return WriteHandler();
    }
    try {
        writeBuffer = writeQueue.front();
        writeQueue.pop_front();
        MessageBuffer buffer = writeBuffer;
        boost::shared_ptr<ZelConnectionRaw> keep = self;
        // Called before the first piece of the write goes out and after each one, for the stall
        // watch. The condition lives inside the write, whose handler holds the connection.
        ZelConnectionRaw* progress = this;
        boost::asio::async_write(socket, boost::asio::buffer(*buffer),
                                 [progress](const boost::system::error_code& ec, std::size_t sent) -> std::size_t {
                                     if (sent != 0) ++progress->writeProgress;
                                     return boost::asio::transfer_all()(ec, sent);
                                 },
                                 [buffer, keep](const boost::system::error_code& ec, std::size_t bytes) {
                                     StaticWriteHandler(ec, bytes, buffer, keep);
                                 });
        writeInProgress = true;
        ZelConnectionLog("ZelConnectionRaw::WriteContinue: conn=%x, async write now in progress, len=%d",
                         (unsigned)(uintptr_t)this, (int)buffer->size());
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, could not start async write",
                         (unsigned)(uintptr_t)this);
        return false;
    }
}

void ZelConnectionRaw::StaticWriteHandler(const boost::system::error_code& ec, std::size_t bytes,
                                          MessageBuffer buffer, boost::shared_ptr<ZelConnectionRaw> connection) {
    connection->writeInProgress = false;
    connection->writeBuffer.reset();
    if (ec || connection->closed) {
        ZelConnectionLog("ZelConnectionRaw::StaticWriteHandler: error writing with conn=%x, err=%d, closed=%d",
                         (unsigned)(uintptr_t)connection.get(), ec.value(), connection->closed ? 1 : 0);
        connection->Close();
    } else if (bytes != buffer->size()) {
        ZelConnectionLog("ZelConnectionRaw::StaticWriteHandler: size mismatch with conn=%x, len=%d, buflen=%d",
                         (unsigned)(uintptr_t)connection.get(), (int)bytes, (int)buffer->size());
        connection->Close();
    } else if (!connection->WriteContinue()) {
        ZelConnectionLog("ZelConnectionRaw::StaticWriteHandler: error writing with conn=%x",
                         (unsigned)(uintptr_t)connection.get());
        connection->Close();
    }
}

bool ZelConnectionRaw::ReadHandler(MessageBuffer buffer) {
    (void)buffer;
    ZelConnectionLog("ZelConnectionRaw::ReadHandler: conn=%x", (unsigned)(uintptr_t)this);
    return true;
}

bool ZelConnectionRaw::WriteHandler() {
    ZelConnectionLog("ZelConnectionRaw::WriteHandler: conn=%x", (unsigned)(uintptr_t)this);
    return true;
}

void ZelConnectionRaw::ParseUInt32(const unsigned char*& cursor, uint32_t& out) {
    out = (uint32_t(cursor[0]) << 24) | (uint32_t(cursor[1]) << 16) | (uint32_t(cursor[2]) << 8) | uint32_t(cursor[3]);
    cursor += 4;
}

void ZelConnectionRaw::ParseUInt64(const unsigned char*& cursor, uint64_t& out) {
    uint32_t high = 0;
    uint32_t low = 0;
    ParseUInt32(cursor, high);
    ParseUInt32(cursor, low);
    out = (uint64_t(high) << 32) | low;
}
