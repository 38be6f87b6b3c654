/*
 * Runs asynchronous reads and writes on one TCP socket for a connection that keeps itself alive
 * through self, from Init until Close. One read may be pending at a time. Writes are gathered into
 * batches, and the front batch goes out as a single write whose completion starts the next one.
 * Completions arrive in static handlers that hold a shared reference and pass the result to
 * ReadHandler, ReadSomeHandler, ReadReadyHandler or WriteHandler; a false result there closes the
 * connection. The flags, the queue and the progress counters have no lock, so reads and writes
 * must be started on the network thread.
 */
#include <orutransport/connection/ZelConnectionRaw.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include <cassert>
#include <chrono>
#include <cstring>
#include <exception>

using orutransport::MessageBuffer;

namespace {

// Bounds of one gathered write: the bytes copied into it, its pieces (the iovecs one send
// call takes at most in Asio) and, beyond a single large buffer, its bytes in all.
const std::size_t kBatchCopyBytes = 64 * 1024;
const std::size_t kBatchPieces = 64;
const std::size_t kBatchBytes = 1024 * 1024;
// Buffers shorter than this are copied into the batch: a copy costs less than a piece.
const std::size_t kCopyBelow = 2048;

// A buffer sequence over the connection's own array, so that starting a write copies no vector.
struct BufferSpan {
    typedef boost::asio::const_buffer value_type;
    typedef const boost::asio::const_buffer* const_iterator;
    const_iterator begin() const { return first; }
    const_iterator end() const { return first + count; }
    // Not owned: copies of the span share this pointer, so the array must neither move nor change
    // until the write completes.
    const boost::asio::const_buffer* first;
    std::size_t count;
};

}  // namespace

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
    // Any derived part is already destroyed here, so it is this class's Close that runs; with
    // closed set it returns at once.
    ZelConnectionRaw::Close();
}

bool ZelConnectionRaw::Init(boost::shared_ptr<ZelConnectionRaw>& ptr) {
    // The object now owns a reference to itself, so dropping outside references does not destroy
    // it; Close breaks the cycle. Init must come before any read or write is started, because
    // their handlers copy self and dereference it.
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
    // Runs before the base Close, so closed is still false here. If the handler calls Close again,
    // that inner call does the teardown and this one then repeats it, so the steps below must bear
    // being run twice.
    if (!handler.empty()) {
        try {
            handler(this);
        } catch (const std::exception& e) {
            ZelConnectionLog("ZelConnectionRaw::Close: exception in close handler, conn=%x: %s",
                             (unsigned)(uintptr_t)this, e.what());
        } catch (...) {
            // Swallowed, because the teardown below has to run whatever the handler does, and the
            // destructor also comes through here.
            ZelConnectionLog("ZelConnectionRaw::Close: exception in close handler, conn=%x", (unsigned)(uintptr_t)this);
        }
    }
    // A pending wait then completes with an error and StaticStallCheck ignores it; one that had
    // already expired is stopped there by the test of closed.
    if (stallTimer) stallTimer->cancel();
    ZelConnection::Close();
    // Pending read and write handlers still hold references of their own, so the object may live
    // on until they have run.
    self.reset();
}

// Limits how long a close may wait for queued writes: the connection stays open while bytes keep
// going out and is closed after a full period without any. A second call leaves the running watch
// as it is.
void ZelConnectionRaw::WatchFlushingClose() {
    if (closed || stallTimer) return;
    assert(env->IsNetworkThread());
    try {
        stallTimer = boost::make_shared<boost::asio::steady_timer>(env->GetIoService());
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::WatchFlushingClose: conn=%x, no timer, closing without flushing",
                         (unsigned)(uintptr_t)this);
        // Without a timer a peer that stops reading could hold the connection open with no limit,
        // so the unsent data is given up instead.
        Close();
        return;
    }
    // Taken before the timer is armed, so the first check counts only what is written from now on.
    writeProgressChecked = writeProgress;
    StallCheckArm();
}

void ZelConnectionRaw::StallCheckArm() {
    // A negative period counts as zero, which makes the check due at once.
    stallTimer->expires_after(std::chrono::milliseconds(flushStallPeriod > 0 ? flushStallPeriod : 0));
    // Weak, unlike the references in the read and write handlers: the watch alone must not keep a
    // connection alive.
    boost::weak_ptr<ZelConnectionRaw> ref = self;
    stallTimer->async_wait([ref](const boost::system::error_code& ec) { StaticStallCheck(ec, ref); });
}

void ZelConnectionRaw::StaticStallCheck(const boost::system::error_code& ec, boost::weak_ptr<ZelConnectionRaw> ref) {
    boost::shared_ptr<ZelConnectionRaw> connection = ref.lock();
    if (ec || !connection || connection->closed) return;
    // Compares with the count seen at the previous check. If that was 5 and the counter is now 7,
    // 7 is stored and another period starts; if it is still 7 next time, the connection closes.
    // The close therefore comes between one and two periods after the last progress.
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

// Fills the buffer from offset to its end: with 20 bytes and offset 4, exactly 16 bytes are read
// to data + 4. The first 4 are left as they are.
bool ZelConnectionRaw::ReadStart(MessageBuffer buffer, std::size_t offset) {
    // A missing buffer or an offset past the end goes on as an invalid request, so that StartRead
    // refuses and logs it along with its other checks. This also keeps the subtraction below from
    // wrapping around.
    if (!buffer || offset > buffer->size()) return StartRead(Read_Exact, MessageBuffer(), nullptr, 0);
    return StartRead(Read_Exact, buffer, buffer->data() + offset, buffer->size() - offset);
}

// No owner is passed along with the raw pointer, so the caller must keep the storage valid until
// ReadSomeHandler runs or the connection's read has failed.
bool ZelConnectionRaw::ReadSomeStart(unsigned char* data, std::size_t length) {
    return StartRead(Read_Some, MessageBuffer(), data, length);
}

// Waits until the socket is readable without taking any data; the reading itself is left to
// ReadReadyHandler.
bool ZelConnectionRaw::ReadWaitStart() {
    return StartRead(Read_Wait, MessageBuffer(), nullptr, 0);
}

// Common start of all three kinds of read. True means that StaticReadHandler will run later; false
// means that nothing was started, and the connection is left open for the caller to deal with.
bool ZelConnectionRaw::StartRead(ReadKind kind, MessageBuffer buffer, unsigned char* data, std::size_t length) {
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
    const bool valid = kind == Read_Wait || (kind == Read_Exact ? buffer != nullptr : data != nullptr && length > 0);
    if (!valid) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, could not start async read",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    try {
        boost::shared_ptr<ZelConnectionRaw> keep = self;
        // The copies held in this handler keep both the target buffer and the connection alive
        // while the read is pending.
        const auto done = [kind, buffer, length, keep](const boost::system::error_code& ec, std::size_t bytes) {
            StaticReadHandler(ec, bytes, kind, buffer, length, keep);
        };
        switch (kind) {
        case Read_Exact:
            boost::asio::async_read(socket, boost::asio::buffer(data, length), done);
            break;
        case Read_Some:
            socket.async_read_some(boost::asio::buffer(data, length), done);
            break;
        case Read_Wait:
            socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                              [done](const boost::system::error_code& ec) { done(ec, 0); });
            break;
        }
        // Set only after the start has succeeded, so an exception leaves the flag clear. The
        // completion cannot come first, since Asio does not call a handler from inside the
        // function that starts the operation.
        readInProgress = true;
        ZelConnectionLog(kind == Read_Exact ? "ZelConnectionRaw::ReadStart: conn=%x, async read now in progress, len=%d"
                                            : "ZelConnectionRaw::ReadSomeStart: conn=%x, async read now in progress, len=%d",
                         (unsigned)(uintptr_t)this, (int)length);
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::ReadStart: conn=%x, could not start async read",
                         (unsigned)(uintptr_t)this);
        return false;
    }
}

void ZelConnectionRaw::StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes, ReadKind kind,
                                         MessageBuffer buffer, std::size_t expected,
                                         boost::shared_ptr<ZelConnectionRaw> connection) {
    // Cleared before the handlers below are called, so that they can start the next read
    // themselves; otherwise StartRead would refuse it as a second read.
    connection->readInProgress = false;
    if (ec || connection->closed) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: error reading with conn=%x, err=%d, closed=%d",
                         (unsigned)(uintptr_t)connection.get(), ec.value(), connection->closed ? 1 : 0);
        connection->Close();
        return;
    }
    if (kind == Read_Exact && bytes != expected) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: size mismatch with conn=%x, len=%d, buflen=%d",
                         (unsigned)(uintptr_t)connection.get(), (int)bytes, (int)expected);
        connection->Close();
        return;
    }
    const bool handled = kind == Read_Exact  ? connection->ReadHandler(buffer)
                         : kind == Read_Some ? connection->ReadSomeHandler(bytes)
                                             : connection->ReadReadyHandler();
    if (!handled) {
        ZelConnectionLog("ZelConnectionRaw::StaticReadHandler: error reading with conn=%x",
                         (unsigned)(uintptr_t)connection.get());
        connection->Close();
    }
}

bool ZelConnectionRaw::WriteStart(MessageBuffer buffer) {
    return WriteStart(nullptr, 0, buffer);
}

// The head is copied before this returns, so the caller may reuse its storage at once. A body of
// kCopyBelow bytes or more is shared instead and must not be changed until it has been written.
// True means accepted, not sent: a later failure shows as a close.
bool ZelConnectionRaw::WriteStart(const unsigned char* head, std::size_t headLength, MessageBuffer body) {
    if (closed) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, refused on a closed connection",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    assert(env->IsNetworkThread());
    if (head == nullptr && !body) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, could not start async write",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    try {
        // On an idle connection a 24-byte head and a 5000-byte body share one batch: the head
        // becomes a copied piece, the body a shared one, and total ends at 5024.
        if (headLength > 0) Queue(head, headLength, MessageBuffer());
        if (body) Queue(body->data(), body->size(), body);
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, could not start async write",
                         (unsigned)(uintptr_t)this);
        return false;
    }
    return WriteContinue();
}

// Returns the batch that the next bytes go into, either the last one or a new one at the end. The
// caller says how many bytes it will copy and how many shared pieces it will add, so the limits
// are checked before anything changes.
ZelConnectionRaw::WriteBatch& ZelConnectionRaw::OpenBatch(std::size_t copy, std::size_t shared) {
    // The front batch is on the wire while a write is in progress and must not change.
    if (!writeQueue.empty() && !(writeInProgress && writeQueue.size() == 1)) {
        WriteBatch& last = writeQueue.back();
        // Copied bytes extend the last piece when that is a copied one too; only after a shared
        // piece, or in an empty batch, do they need a piece of their own.
        const bool newCopyPiece = copy > 0 && (last.pieces.empty() || last.pieces.back().shared);
        // The byte total is tested without the new data: a batch holding 1000000 bytes still takes
        // a body of 5000000, and only the buffer after that opens a new batch. A large buffer is
        // thus never split.
        if (last.copied.size() + copy <= kBatchCopyBytes &&
            last.pieces.size() + shared + (newCopyPiece ? 1 : 0) <= kBatchPieces && last.total < kBatchBytes) {
            return last;
        }
    }
    if (spareBatch.empty()) {
        writeQueue.emplace_back();
    } else {
        // Moves the list node itself, so the spare's vectors keep their capacity and a steady
        // stream of writes need not allocate for each batch.
        writeQueue.splice(writeQueue.end(), spareBatch, spareBatch.begin());
    }
    return writeQueue.back();
}

void ZelConnectionRaw::Queue(const unsigned char* data, std::size_t length, const MessageBuffer& owner) {
    if (length >= kCopyBelow) {
        // Shared as it is; bytes of a caller's reused storage are copied into a buffer of their own.
        const MessageBuffer kept =
            owner ? owner : boost::make_shared<std::vector<unsigned char>>(data, data + length);
        WriteBatch& batch = OpenBatch(0, 1);
        batch.pieces.push_back(WriteBatch::Piece{kept, 0, length});
        batch.total += length;
        return;
    }
    // An empty buffer still makes a write, so that the flush handler runs after it as before.
    WriteBatch& batch = OpenBatch(length, 0);
    if (length == 0) return;
    if (batch.pieces.empty() || batch.pieces.back().shared) {
        // Holds an offset and not a pointer, because the insert below may move the copied bytes.
        // Copying 100 bytes, sharing 4096 and copying 50 more gives a piece at offset 0 of length
        // 100, the shared piece, and one at offset 100 of length 50.
        batch.pieces.push_back(WriteBatch::Piece{MessageBuffer(), batch.copied.size(), 0});
    }
    batch.copied.insert(batch.copied.end(), data, data + length);
    batch.pieces.back().length += length;
    batch.total += length;
}

// Sends the front batch if no write is pending. WriteStart calls it after queueing and
// StaticWriteHandler after each completed write, so the queue drains without further calls from
// outside.
bool ZelConnectionRaw::WriteContinue() {
    if (writeInProgress) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, pausing due to exisiting write, queuelen=%d",
                         (unsigned)(uintptr_t)this, (int)writeQueue.size() - 1);
        return true;
    }
    if (writeQueue.empty()) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, pausing due to empty queue",
                         (unsigned)(uintptr_t)this);
        // Everything queued has gone out; the result of the flush handler becomes the result of
        // this call, and after a completed write a false one closes the connection.
        return WriteHandler();
    }
    try {
        const WriteBatch& batch = writeQueue.front();
        writeSequence.clear();
        for (const WriteBatch::Piece& piece : batch.pieces) {
            // Addresses are taken only now, when nothing more can be added to this batch, so the
            // copied bytes no longer move.
            const unsigned char* data = piece.shared ? piece.shared->data() : batch.copied.data() + piece.offset;
            writeSequence.push_back(boost::asio::const_buffer(data, piece.length));
        }
        const std::size_t expected = batch.total;
        boost::shared_ptr<ZelConnectionRaw> keep = self;
        // The batch and the sequence stay untouched until the write completes: the batch is the
        // front of the queue and nothing appends to it meanwhile. The condition runs before the
        // first piece of the write goes out and after each one, for the stall watch; it lives
        // inside the write, whose handler holds the connection.
        ZelConnectionRaw* progress = this;
        boost::asio::async_write(socket, BufferSpan{writeSequence.data(), writeSequence.size()},
                                 [progress](const boost::system::error_code& ec, std::size_t sent) -> std::size_t {
                                     // The call made before the first piece reports zero bytes
                                     // sent and does not count as progress.
                                     if (sent != 0) ++progress->writeProgress;
                                     // Goes on until the whole batch is sent or an error occurs,
                                     // as a plain async_write would.
                                     return boost::asio::transfer_all()(ec, sent);
                                 },
                                 [expected, keep](const boost::system::error_code& ec, std::size_t bytes) {
                                     StaticWriteHandler(ec, bytes, expected, keep);
                                 });
        writeInProgress = true;
        ZelConnectionLog("ZelConnectionRaw::WriteContinue: conn=%x, async write now in progress, len=%d",
                         (unsigned)(uintptr_t)this, (int)expected);
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionRaw::WriteStart: conn=%x, could not start async write",
                         (unsigned)(uintptr_t)this);
        return false;
    }
}

void ZelConnectionRaw::StaticWriteHandler(const boost::system::error_code& ec, std::size_t bytes,
                                          std::size_t expected, boost::shared_ptr<ZelConnectionRaw> connection) {
    // Must be cleared before WriteContinue is called below, which would otherwise pause for a
    // write that has already ended.
    connection->writeInProgress = false;
    // A write that went out in one step never asked its completion condition again.
    if (bytes != 0) ++connection->writeProgress;
    std::list<WriteBatch>& queue = connection->writeQueue;
    if (!queue.empty()) {
        // The finished batch is retired before the result is looked at, so its buffers are
        // released after a failed write too.
        WriteBatch& done = queue.front();
        done.copied.clear();
        done.pieces.clear();  // drops the shared buffers now
        done.total = 0;
        // With more batches waiting, one emptied batch is kept for OpenBatch to reuse; otherwise
        // it is freed.
        if (queue.size() > 1 && connection->spareBatch.empty()) {
            connection->spareBatch.splice(connection->spareBatch.end(), queue, queue.begin());
        } else {
            queue.pop_front();
        }
    }
    // A connection with nothing to write holds no write memory.
    if (queue.empty()) connection->spareBatch.clear();
    if (ec || connection->closed) {
        ZelConnectionLog("ZelConnectionRaw::StaticWriteHandler: error writing with conn=%x, err=%d, closed=%d",
                         (unsigned)(uintptr_t)connection.get(), ec.value(), connection->closed ? 1 : 0);
        connection->Close();
    } else if (bytes != expected) {
        ZelConnectionLog("ZelConnectionRaw::StaticWriteHandler: size mismatch with conn=%x, len=%d, buflen=%d",
                         (unsigned)(uintptr_t)connection.get(), (int)bytes, (int)expected);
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

// The default refuses, which closes the connection: a class that calls ReadSomeStart has to
// override this, and likewise ReadReadyHandler for ReadWaitStart.
bool ZelConnectionRaw::ReadSomeHandler(std::size_t bytes) {
    ZelConnectionLog("ZelConnectionRaw::ReadSomeHandler: conn=%x, len=%d", (unsigned)(uintptr_t)this, (int)bytes);
    return false;
}

bool ZelConnectionRaw::ReadReadyHandler() {
    ZelConnectionLog("ZelConnectionRaw::ReadReadyHandler: conn=%x", (unsigned)(uintptr_t)this);
    return false;
}

bool ZelConnectionRaw::WriteHandler() {
    ZelConnectionLog("ZelConnectionRaw::WriteHandler: conn=%x", (unsigned)(uintptr_t)this);
    return true;
}

// Reads four bytes, highest first, and moves the cursor past them: 00 00 01 02 gives 258. There is
// no length check, so the caller must know that four bytes are left. The casts come before the
// shifts because a byte of 0x80 or more, shifted by 24 as an int, would not fit.
void ZelConnectionRaw::ParseUInt32(const unsigned char*& cursor, uint32_t& out) {
    out = (uint32_t(cursor[0]) << 24) | (uint32_t(cursor[1]) << 16) | (uint32_t(cursor[2]) << 8) | uint32_t(cursor[3]);
    cursor += 4;
}

// Needs eight readable bytes, with the high word first.
void ZelConnectionRaw::ParseUInt64(const unsigned char*& cursor, uint64_t& out) {
    uint32_t high = 0;
    uint32_t low = 0;
    ParseUInt32(cursor, high);
    ParseUInt32(cursor, low);
    out = (uint64_t(high) << 32) | low;
}
