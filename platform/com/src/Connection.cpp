#include "Connection.hpp"

#include "Log.hpp"
#include "Proxy.hpp"
#include "ReadWatch.hpp"
#include "Registry.hpp"
#include "TestHooks.hpp"
#include "WorkerPool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orucom {
namespace detail {

namespace {

// Heap and mapped bytes held by frame bodies and by the spare pages of connections; inline storage
// is not counted. Pages that move between a body and the spare slot keep their count, so Adopt and
// Detach leave it alone.
std::atomic<size_t> g_bodyBytes{0};
// Raised in the constructor and lowered when a connection is marked broken, not when it is
// destroyed: one that has ended but is still referenced by a proxy or a running thread no longer
// counts.
std::atomic<size_t> g_liveConnections{0};

// Every connection object of the process, for the tests that ask what they hold; touched only
// as a connection starts and goes.
struct Connections {
    std::mutex mutex;
    std::unordered_set<Connection*> all;

    static Connections& Instance() {
        static Connections* connections = new Connections;
        return *connections;
    }
};

// Read answers at most this much per call, whatever the caller asked for.
constexpr uint32_t kReadLimit = 1u << 20;

// How long a pool thread waits in a receive for the peer's next bytes, when they are due (a peer
// in a round trip with us, a body coming in fast), before it gives the socket back to the watch.
// The socket's receive timeout: a timed poll would set a timer each time, a receive does not.
constexpr std::chrono::microseconds kReaderWait{5000};

// What our answers waiting in a connection's queue and the answers of its Reads still running
// may hold of our memory (an answer counts its place in the queue too: small ones cost far more
// than their bytes) before a further Read, the one call whose answer can be large, waits to run
// until some of them have gone; so a peer that takes its answers slowly, or is stopped, makes us
// hold no more than this of its Reads' answers, however many it makes at once. A Read that
// blocks holds its share while it blocks: seven of 1 MiB that block keep the next Read waiting.
constexpr size_t kUnsentAnswersLimit = 8u << 20;
// The calls of a peer that a connection may hold with their answers not taken (waiting in the
// queue, or Reads waiting to run) before the peer is cut off. A peer that waits for each answer
// before it calls again holds at most one per thread that calls, even while it is stopped: far
// fewer, unless it calls from thousands of threads. Only one that keeps calling and takes none
// of the answers gets here.
constexpr size_t kUnansweredLimit = 4096;

// What one thread sends of a connection's queue before it leaves the rest to the watch, so that
// a caller or a call thread does not end up sending for everybody else.
constexpr size_t kSendShare = 1u << 20;
// Pieces of the queue that go out in one sendmsg.
constexpr int kGather = 32;

// The thread sanitizer does not follow pages that mremap moves: what it knew of the addresses
// they land on would make their first writes look like races with long-gone accesses. Under it, a
// body grows onto fresh pages by copying.
#if defined(__SANITIZE_THREAD__)
constexpr bool kGrowByCopy = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kGrowByCopy = true;
#else
constexpr bool kGrowByCopy = false;
#endif
#else
constexpr bool kGrowByCopy = false;
#endif

// A test may make the next frame body's allocation fail.
std::atomic<bool> g_failNextBody{false};
// And may end a connection while its send is under way.
std::atomic<bool> g_endDuringNextSend{false};

}  // namespace

// A frame body that is arriving. Small bodies live inline; a large one grows as its bytes come
// in, in place (mremap moves pages, it copies no bytes), so a peer that announces more than it
// sends costs no more than what it sent.
class Body {
public:
    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() { Free(); }

    unsigned char* Data() { return data_; }
    const unsigned char* Data() const { return data_; }
    size_t Size() const { return size_; }
    size_t Capacity() const { return capacity_; }
    void Grew(size_t n) { size_ += n; }

    // Makes room for wanted bytes in all. Up to kHeapBody they come from the heap in one piece;
    // beyond, from pages that grow in place.
    bool Grow(size_t wanted) {
        if (wanted <= capacity_) return true;
        if (g_failNextBody.exchange(false)) return false;
        void* p;
        if (wanted <= kHeapBody && !mapped_ && data_ == inline_) {
            p = std::malloc(wanted);
            if (!p) return false;
            std::memcpy(p, data_, size_);
            heap_ = true;
        } else if (!mapped_ || kGrowByCopy) {
            p = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return false;
            std::memcpy(p, data_, size_);
            Free();
        } else {
            p = mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
            if (p == MAP_FAILED) return false;
            g_bodyBytes -= capacity_;
        }
        g_bodyBytes += wanted;
        mapped_ = !heap_;
        data_ = static_cast<unsigned char*>(p);
        capacity_ = wanted;
        return true;
    }

    // Bodies up to this size are taken from the heap whole when their header arrives.
    static constexpr size_t kHeapBody = 64u << 10;
    // Pages of bodies up to this size are kept for the next body of the connection.
    static constexpr size_t kSpareLimit = 4u << 20;

    // Starts an empty body on pages kept from an earlier one (counted in use already).
    void Adopt(void* pages, size_t capacity) {
        // For a body still on its inline storage: whatever data_ pointed to before is not freed.
        data_ = static_cast<unsigned char*>(pages);
        capacity_ = capacity;
        mapped_ = true;
    }
    // Gives up the body's pages to the caller, when they are worth keeping; else null.
    void* Detach(size_t& capacity) {
        // A refused body keeps its storage, and its destructor frees it. One that agrees is back
        // on inline storage, so the destructor leaves the pages alone and the caller must reuse or
        // unmap them, adjusting g_bodyBytes if it unmaps.
        if (!mapped_ || capacity_ > kSpareLimit) return nullptr;
        void* pages = data_;
        capacity = capacity_;
        mapped_ = false;
        data_ = inline_;
        capacity_ = sizeof inline_;
        size_ = 0;
        return pages;
    }

private:
    void Free() {
        if (mapped_) {
            munmap(data_, capacity_);
        } else if (heap_) {
            std::free(data_);
        } else {
            return;
        }
        g_bodyBytes -= capacity_;
        mapped_ = heap_ = false;
        data_ = inline_;
        capacity_ = sizeof inline_;
    }

    unsigned char inline_[128];
    unsigned char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = sizeof inline_;
    bool mapped_ = false;
    bool heap_ = false;
};

namespace {

// The first step of a large body, and how it grows.
constexpr size_t kFirstChunk = 256u << 10;

// Copies because a field inside a byte buffer need not be aligned for T. The caller checks that
// sizeof(T) bytes are there; T must be trivially copyable.
template <typename T>
T Load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

template <typename T>
void Store(unsigned char* p, const T& value) {
    std::memcpy(p, &value, sizeof value);
}

// The zeros matter: Unmarshal_Locked refuses a null reference that carries an interface or an id.
wire::ItfRef NullRef() { return wire::ItfRef{wire::kNull, 0, 0, 0, 0}; }

// Calls one of the enumerator methods for a peer. Enumerators do not cross: one that the object
// hands out anyway is released here, and the peer hears E_NOTIMPL.
template <typename Object, typename Enum>
HRESULT CallEnum(Object* object, HRESULT (Object::*method)(Enum**), bool outGiven) {
    // The object gets a null pointer when the remote caller passed one, so it can give its own
    // answer to that. A failure code of the object is passed on unchanged; only a success with an
    // enumerator is turned into E_NOTIMPL.
    Enum* e = nullptr;
    HRESULT hr = (object->*method)(outGiven ? &e : nullptr);
    if (e) {
        e->Release();
        if (SUCCEEDED(hr)) hr = E_NOTIMPL;
    }
    return hr;
}

}  // namespace

namespace {

// The cancel notices of methods that run for a peer, process-wide: few run at once. A notify
// runs without the mutex, since it takes the host's locks and a host may end a connection or
// register a notice under them; a revoke waits for its own notice only. Never destroyed, as the
// rest of the runtime.
struct CancelNotices {
    struct Notice {
        const Connection* connection;
        void (*notify)(void*);
        void* context;
        const void* call;      // the incoming call that registered it
        bool due = false;      // the connection ended; it runs on a pool thread
        bool running = false;  // its notify runs now
    };
    std::mutex mutex;
    std::condition_variable ran;  // a notify has returned and its notice is gone
    std::unordered_map<DWORD, Notice> notices;
    DWORD next = 1;

    static CancelNotices& Instance() {
        static CancelNotices* notices = new CancelNotices;
        return *notices;
    }

    // Waits until the notice is not running; false once it has gone.
    bool WaitIdle(std::unique_lock<std::mutex>& lock, DWORD id) {
        for (;;) {
            const auto it = notices.find(id);
            if (it == notices.end()) return false;
            if (!it->second.running) return true;
            ran.wait(lock);
        }
    }

    // Runs the due notices of a connection that has ended, one at a time.
    void RunDue(const Connection* connection) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            auto it = std::find_if(notices.begin(), notices.end(), [connection](const auto& entry) {
                return entry.second.connection == connection && entry.second.due && !entry.second.running;
            });
            if (it == notices.end()) return;
            const DWORD id = it->first;
            const Notice notice = it->second;
            it->second.running = true;
            lock.unlock();
            notice.notify(notice.context);
            lock.lock();
            notices.erase(id);
            ran.notify_all();
        }
    }
};

// The connection has ended: its notices run, on a thread of ours (the end may come from a host's
// thread that holds its own locks, and the notices take the host's).
void NoticeEnd(const Connection* connection) {
    CancelNotices& all = CancelNotices::Instance();
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        for (auto& entry : all.notices) {
            if (entry.second.connection != connection) continue;
            entry.second.due = true;
            any = true;
        }
    }
    if (any) WorkerPool::Instance().Post([connection] { CancelNotices::Instance().RunDue(connection); });
}

}  // namespace

// Each entry is an object and the number of references to drop. Call it without mutex_: the last
// Release may run a destructor that comes back into this connection.
void RunReleases(const Releases& releases) {
    for (const auto& r : releases) {
        for (uint64_t i = 0; i < r.second; ++i) r.first->Release();
    }
}

// The kernel supplies these credentials, so the peer cannot choose them through what it sends. If
// they cannot be read the peer is refused as well, without a log line.
bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    if (credentials.uid == geteuid()) return true;
    Log("orucom: refused a peer of another user (pid %d, uid %d)", (int)credentials.pid, (int)credentials.uid);
    return false;
}

struct Connection::Incoming {
    wire::Header header{};
    Body body;
    IUnknown* target = nullptr;
    uint64_t targetId = 0;
    // The lent argument: a proxy of the caller's object, or a pinned object of ours.
    IUnknown* arg = nullptr;
    Proxy* argProxy = nullptr;
    uint64_t argPinnedId = 0;
    size_t reserved = 0;  // set aside among the answers for a Read's, until it is queued
};

Connection::Connection(int fd, std::weak_ptr<Registration> registration)
    : fd_(fd), registration_(std::move(registration)) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) peerPid_ = credentials.pid;
    const timeval wait{0, static_cast<suseconds_t>(kReaderWait.count())};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ++g_liveConnections;
}

Connection::~Connection() {
    {
        Connections& connections = Connections::Instance();
        std::lock_guard<std::mutex> lock(connections.mutex);
        connections.all.erase(this);
    }
    ReadWatch::Instance().Remove(fd_, watchKey_);
    if (spareBody_) {
        munmap(spareBody_, spareCapacity_);
        g_bodyBytes -= spareCapacity_;
    }
    close(fd_);
}

std::shared_ptr<Connection> Connection::Start(int fd, std::weak_ptr<Registration> registration) {
    std::shared_ptr<Connection> connection(new Connection(fd, std::move(registration)));
    {
        Connections& connections = Connections::Instance();
        std::lock_guard<std::mutex> lock(connections.mutex);
        connections.all.insert(connection.get());
    }
    // Nobody reads until something arrives or a caller waits for its answer; until its end the
    // connection keeps itself.
    // The lock orders these writes before every thread that the watch or a caller brings here.
    {
        std::lock_guard<std::mutex> lock(connection->mutex_);
        connection->self_ = connection;
        connection->watchKey_ = ReadWatch::Instance().Add(connection, fd);
        if (connection->watchKey_ != 0) {
            ReadWatch::Instance().Arm(connection->watchKey_);
            return connection;
        }
    }
    // Unwatched, nothing would ever read it: it ends at once, and its calls fail.
    connection->Break(nullptr);
    return connection;
}

// True for the first caller only, which then does the rest of the closing. The connection's
// reference to itself is moved out to drop, which must outlive the caller's lock: if it is the
// last one, letting it go destroys the mutex too.
bool Connection::MarkBroken_Locked(std::shared_ptr<Connection>& drop) {
    if (broken_) return false;
    broken_ = true;
    --g_liveConnections;
    drop = std::move(self_);
    return true;
}

// Without used_ a connection that was just opened, with all its tables still empty, would count as
// finished before its first request.
bool Connection::Idle_Locked() const {
    return used_ && !broken_ && pending_.empty() && exports_.empty() && proxies_.empty() && incoming_ == 0;
}

void Connection::CloseIfIdle() {
    std::shared_ptr<Connection> self;  // released after the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Idle_Locked()) return;
        if (sending_ || !outgoing_.empty()) {
            // The last answers and releases are still on their way: the end follows them, and
            // until then the queue keeps the connection.
            broken_ = true;
            --g_liveConnections;
            endWhenSent_ = true;
            return;
        }
        MarkBroken_Locked(self);
    }
    // Nothing crosses any more in either direction: the peer sees the end and does the same.
    shutdown(fd_, SHUT_RDWR);
}

bool Connection::Break(const char* reason) {
    Releases releases;
    size_t waiting, exported, proxies, running;
    void* spare = nullptr;
    size_t spareCapacity = 0;
    std::shared_ptr<Connection> self;  // released after the lock
    std::deque<std::shared_ptr<Incoming>> neverRun;  // likewise
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (endWhenSent_) {
            // Ended while idle, its last frames still queued: they do not go any more either.
            endWhenSent_ = false;
            self = std::move(self_);
            if (!sending_) DropQueue_Locked();
            lock.unlock();
            shutdown(fd_, SHUT_RDWR);
            return false;
        }
        if (!MarkBroken_Locked(self)) return false;
        // Reads that wait to run never will: what they pinned goes as a finished call's does.
        for (const auto& call : deferredReads_) {
            const auto found = exports_.find(call->targetId);
            if (found != exports_.end()) Unpin_Locked(call->targetId, found->second, releases);
            --incoming_;
        }
        neverRun.swap(deferredReads_);
        waiting = pending_.size();
        // Only what the peer still holds: an object it let go of may still be busy with the call
        // that runs on it, which is no sign of trouble.
        exported = static_cast<size_t>(
            std::count_if(exports_.begin(), exports_.end(), [](const auto& entry) { return entry.second.refs > 0; }));
        proxies = proxies_.size();
        running = incoming_;
        for (auto& entry : pending_) {
            entry.second->hr = RPC_E_DISCONNECTED;
            entry.second->done = true;
            entry.second->cv.notify_one();
        }
        pending_.clear();
        // Every reference the peer held goes now; one that a running call still uses goes when
        // the call ends.
        for (auto it = exports_.begin(); it != exports_.end();) {
            Export& entry = it->second;
            if (entry.busy == 0) {
                releases.emplace_back(entry.object, entry.refs);
                it = exports_.erase(it);
            } else {
                entry.deferred += entry.refs;
                entry.refs = 0;
                ++it;
            }
        }
        exportIds_.clear();
        spare = spareBody_;
        spareCapacity = spareCapacity_;
        spareBody_ = nullptr;
        if (!reading_) DropArriving_Locked();
        // A thread that is sending drops the queue once its send returns.
        if (!sending_) DropQueue_Locked();
    }
    if (spare) {
        munmap(spare, spareCapacity);
        g_bodyBytes -= spareCapacity;
    }
    shutdown(fd_, SHUT_RDWR);
    // An end with nothing left on the connection is the peer's close after its last release (a
    // call of ours may still be finishing its reply): not worth a line.
    if (reason && waiting + exported + proxies > 0)
        Log("orucom: connection to process %d ended: %s (%d calls waiting, %d objects exported, %d proxies, %d calls "
            "running)",
            peerPid_, reason, (int)waiting, (int)exported, (int)proxies, (int)running);
    // The host's Release may do anything, so it runs on a thread of ours, not the caller's.
    if (!releases.empty()) WorkerPool::Instance().Post([releases] { RunReleases(releases); });
    NoticeEnd(this);
    return true;
}

void Connection::Disconnect() { Break("closed by this process"); }

void Connection::BadFrame(const char* what, const wire::Header& header) {
    // Once the connection has ended, what is left of the peer's frames is dropped unjudged: its
    // tables are empty, so a frame that a peer sent just before a normal end would look forged.
    if (!Break(nullptr)) return;
    Log("orucom: bad frame from process %d (%s: kind %d, interface %d, method %d, length %u), closing its connection",
        peerPid_, what, (int)header.kind, (int)header.iface, (int)header.method, (unsigned)header.length);
}

// ---- sending ----

void Connection::DropQueue_Locked() {
    for (OutFrame& frame : outgoing_) {
        if (frame.caller) {
            frame.caller->queued = false;
            frame.caller->cv.notify_one();
        }
    }
    outgoing_.clear();
    unsentAnswers_ = 0;
    unsentAnswerCount_ = 0;
}

void Connection::Queue_Locked(std::unique_lock<std::mutex>& lock, OutFrame&& frame,
                              std::shared_ptr<Connection>& drop) {
    if (frame.caller) frame.caller->queued = true;
    if (frame.answerBytes > 0) {
        unsentAnswers_ += frame.answerBytes;
        ++unsentAnswerCount_;
    }
    outgoing_.push_back(std::move(frame));
    if (sending_ || writeWaiting_) return;
    sending_ = true;
    Flush_Locked(lock, drop);
}

void Connection::Flush_Locked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Connection>& drop) {
    size_t share = kSendShare;
    for (;;) {
        if (broken_ && !endWhenSent_) {
            DropQueue_Locked();
            sending_ = false;
            return;
        }
        if (outgoing_.empty()) {
            sending_ = false;
            if (endWhenSent_) {
                endWhenSent_ = false;
                drop = std::move(self_);
                shutdown(fd_, SHUT_RDWR);
            }
            return;
        }
        if (share == 0) {
            // Others wait for this thread: the watch sends the rest (at once, when there is room).
            sending_ = false;
            writeWaiting_ = true;
            ReadWatch::Instance().ArmWritable(watchKey_);
            return;
        }
        // The frames stay where they are while this thread sends: only the send turn takes
        // them out of the queue, and others only add behind them.
        iovec parts[kGather];
        int count = 0;
        for (auto it = outgoing_.begin(); it != outgoing_.end() && count + 2 <= kGather; ++it) {
            OutFrame& frame = *it;
            if (frame.sent < frame.headLength) parts[count++] = {frame.head + frame.sent, frame.headLength - frame.sent};
            const size_t dataSent = frame.sent > frame.headLength ? frame.sent - frame.headLength : 0;
            if (dataSent < frame.dataLength)
                parts[count++] = {const_cast<unsigned char*>(frame.data) + dataSent, frame.dataLength - dataSent};
        }
        lock.unlock();
        if (g_endDuringNextSend.load(std::memory_order_relaxed) && g_endDuringNextSend.exchange(false))
            Break("closed by this process");
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(count);
        ssize_t n;
        do {
            // No SIGPIPE for a peer that is gone: the send fails instead.
            n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        const int error = errno;
        lock.lock();
        if (n < 0) {
            // An end that came while this thread sent (a deadline's, the peer's) left the queue
            // to this thread, which still has the send turn: the loop's top drops it, and with it
            // lets the callers of its frames go.
            if (broken_ && !endWhenSent_) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                sending_ = false;
                writeWaiting_ = true;
                ReadWatch::Instance().ArmWritable(watchKey_);
                return;
            }
            lock.unlock();
            Break("sending failed");
            lock.lock();
            continue;
        }
        size_t left = static_cast<size_t>(n);
        share -= std::min(share, left);
        bool answered = false;
        while (left > 0) {
            OutFrame& frame = outgoing_.front();
            const size_t rest = frame.headLength + frame.dataLength - frame.sent;
            if (left < rest) {
                frame.sent += left;
                break;
            }
            left -= rest;
            if (frame.answerBytes > 0) {
                unsentAnswers_ -= frame.answerBytes;
                --unsentAnswerCount_;
                answered = true;
            }
            if (frame.caller) {
                frame.caller->queued = false;
                frame.caller->cv.notify_one();
            }
            outgoing_.pop_front();
        }
        if (answered) ResumeReads_Locked();
    }
}

void Connection::Writable() {
    std::shared_ptr<Connection> drop;  // released after the lock
    std::unique_lock<std::mutex> lock(mutex_);
    writeWaiting_ = false;
    if (sending_) return;
    sending_ = true;
    Flush_Locked(lock, drop);
}

void Connection::SendRelease(uint64_t id, uint64_t count) {
    // One frame carries at most 2^32-1 references; more would take several.
    while (count > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFu));
        const wire::Header header{wire::kRelease, 0, 0, 0, 0, id, n, 0};
        OutFrame frame;
        std::memcpy(frame.head, &header, sizeof header);
        frame.headLength = sizeof header;
        std::shared_ptr<Connection> drop;  // released after the lock
        std::unique_lock<std::mutex> lock(mutex_);
        if (broken_) return;
        Queue_Locked(lock, std::move(frame), drop);
        count -= n;
    }
}

HRESULT Connection::Invoke(wire::Header header, const void* body, uint32_t bodyLength, const void* data,
                           uint32_t dataLength, Pending& pending) {
    OutFrame frame;
    frame.headLength = sizeof header + bodyLength;
    if (bodyLength > 0) std::memcpy(frame.head + sizeof header, body, bodyLength);
    // The caller's bytes go to the socket as they are, after the header: the caller waits here
    // until they are out of the queue.
    frame.data = static_cast<const unsigned char*>(data);
    frame.dataLength = dataLength;
    frame.caller = &pending;
    std::shared_ptr<Connection> drop;  // released after the lock
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (broken_) return RPC_E_DISCONNECTED;
        header.callId = nextCallId_++;
        if (nextCallId_ == 0) nextCallId_ = 1;
        std::memcpy(frame.head, &header, sizeof header);
        pending_[header.callId] = &pending;
        used_ = true;
        Queue_Locked(lock, std::move(frame), drop);
        // The caller reads its own answer when no other thread reads: no thread to wake.
        while (!pending.done || pending.queued) {
            if (!pending.done && TakeReadingTurn_Locked()) {
                lock.unlock();
                ReadWatch::Instance().Disarm(watchKey_);
                ReadLoop(shared_from_this(), &pending);
                lock.lock();
                continue;
            }
            pending.cv.wait(lock);
        }
    }
    Finish(pending);
    CloseIfIdle();
    return pending.hr;
}

// A result that is an object of this process was only pinned by HandleReply. The caller's own
// reference must be taken before the pin goes, since unpinning may release the last reference the
// peer held. Other results already carry their reference.
void Connection::Finish(Pending& pending) {
    Releases releases = std::move(pending.releases);
    if (pending.pinnedId != 0) {
        pending.result->AddRef();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = exports_.find(pending.pinnedId);
        if (it != exports_.end()) Unpin_Locked(pending.pinnedId, it->second, releases);
    }
    RunReleases(releases);
}

// Prepares an interface argument of an outgoing call. lentId becomes nonzero when a reference was
// lent through the export table, and the reply then says how many come back. The same object
// passed twice keeps one id with refs at 2. False means that the connection is broken, and the
// reference taken here has been dropped again.
bool Connection::MarshalIn(IUnknown* p, wire::ItfRef& ref, uint64_t& lentId) {
    ref = NullRef();
    lentId = 0;
    if (!p) return true;
    Proxy* proxy = Proxy::From(p);
    // A proxy that belongs to another connection does not match and is exported below like a local
    // object, so its calls run through this process.
    if (proxy && proxy->connection_.get() == this) {
        // The callee's own object goes home; the caller's proxy keeps it alive for the call.
        ref = wire::ItfRef{wire::kReceiverObject, proxy->iface_, 0, 0, proxy->id_};
        return true;
    }
    p->AddRef();  // the lent reference, given back when the call returns
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!broken_) {
            const auto key = std::make_pair(p, static_cast<uint8_t>(wire::kUnknown));
            auto found = exportIds_.find(key);
            if (found == exportIds_.end()) {
                found = exportIds_.emplace(key, nextExportId_++).first;
                exports_.emplace(found->second, Export{p, wire::kUnknown});
            }
            ++exports_.at(found->second).refs;
            used_ = true;
            ref = wire::ItfRef{wire::kSenderObject, wire::kUnknown, 0, 0, found->second};
            lentId = found->second;
            return true;
        }
    }
    p->Release();
    return false;
}

// Turns the result of a local call into a reference for the reply and takes over the callee's one
// reference. When homeProxy is set the caller must release it after the reply: released earlier,
// the peer might drop its object before it reads the reply that names it. On false the caller
// still owns p.
bool Connection::MarshalOut_Locked(IUnknown* p, uint8_t iface, wire::ItfRef& ref, IUnknown*& homeProxy) {
    ref = NullRef();
    if (!p) return true;
    Proxy* proxy = Proxy::From(p);
    if (proxy && proxy->connection_.get() == this) {
        // An object of the peer comes home as itself; our proxy's reference goes after the reply.
        ref = wire::ItfRef{wire::kReceiverObject, proxy->iface_, 0, 0, proxy->id_};
        homeProxy = p;
        return true;
    }
    if (broken_) return false;
    // The callee's reference now belongs to the peer, kept in the export table.
    const auto key = std::make_pair(p, iface);
    // The key holds the interface too: one object handed out through two interfaces has two ids,
    // and each id accepts calls of its own interface alone.
    auto found = exportIds_.find(key);
    if (found == exportIds_.end()) {
        found = exportIds_.emplace(key, nextExportId_++).first;
        exports_.emplace(found->second, Export{p, iface});
    }
    ++exports_.at(found->second).refs;
    used_ = true;
    ref = wire::ItfRef{wire::kSenderObject, iface, 0, 0, found->second};
    return true;
}

// Reads a reference from a frame; false means the frame is bad and no count has changed. On true,
// out is null, a proxy that gained one reference, or an object of ours. In the last case pinned is
// set, and the caller must see that it is unpinned later.
bool Connection::Unmarshal_Locked(const wire::ItfRef& ref, uint8_t expectedIface, bool lent, IUnknown*& out,
                                  Export*& pinned) {
    out = nullptr;
    pinned = nullptr;
    if (ref.zero1 != 0 || ref.zero2 != 0) return false;
    switch (ref.tag) {
    case wire::kNull:
        return ref.iface == 0 && ref.id == 0;
    case wire::kSenderObject: {
        if (ref.iface != expectedIface || ref.id == 0) return false;
        auto found = proxies_.find(ref.id);
        if (found != proxies_.end()) {
            Proxy* proxy = found->second;
            if (proxy->iface_ != ref.iface) return false;
            // An object that arrives again gets no second proxy. refs_ counts the local holders
            // and remoteRefs_ what must go back to the peer; each arrival adds one to both.
            ++proxy->refs_;
            ++proxy->remoteRefs_;
            out = proxy->Interface();
        } else {
            Proxy* proxy = new Proxy(shared_from_this(), ref.id, ref.iface);
            proxies_.emplace(ref.id, proxy);
            out = proxy->Interface();
        }
        used_ = true;
        return true;
    }
    case wire::kReceiverObject: {
        auto found = exports_.find(ref.id);
        // An entry with refs 0 is still in the table just for a running call. The peer has given
        // up its references, so it may not name the object any more.
        if (found == exports_.end() || found->second.refs == 0 || found->second.iface != ref.iface) return false;
        // A result must have the interface asked for; a lent argument is used as IUnknown.
        if (!lent && ref.iface != expectedIface) return false;
        ++found->second.busy;
        pinned = &found->second;
        out = found->second.object;
        return true;
    }
    default:
        return false;
    }
}

// Takes count references away from the peer; the caller has checked that it holds that many.
// Example: with refs 5 and count 2 an idle object gets 2 releases and stays with 3, while for a
// busy one the 2 go to deferred. The entry may be erased here, so do not use it afterwards.
void Connection::DropRefs_Locked(uint64_t id, Export& entry, uint64_t count, Releases& releases) {
    entry.refs -= count;
    if (entry.busy > 0) {
        entry.deferred += count;
        return;
    }
    releases.emplace_back(entry.object, count);
    if (entry.refs == 0) {
        exportIds_.erase(std::make_pair(entry.object, entry.iface));
        exports_.erase(id);
    }
}

// Ends one use of an exported object. The last one frees the references that were put off
// meanwhile, and may erase the entry.
void Connection::Unpin_Locked(uint64_t id, Export& entry, Releases& releases) {
    if (--entry.busy > 0) return;
    if (entry.deferred > 0) releases.emplace_back(entry.object, entry.deferred);
    entry.deferred = 0;
    // refs may have risen again during the call, because exporting the same object anew finds the
    // old id; the entry then stays. After Break the key is already gone from exportIds_, hence the
    // lookup before erasing it.
    if (entry.refs == 0) {
        const auto key = std::make_pair(entry.object, entry.iface);
        const auto ids = exportIds_.find(key);
        if (ids != exportIds_.end() && ids->second == id) exportIds_.erase(ids);
        exports_.erase(id);
    }
}

// Takes back the reference lent to a callee and returns the number for the peer to drop, which
// goes into the reply. With destroy set the proxy has left the table and the caller must delete
// it, outside the lock.
uint32_t Connection::GiveBackLent_Locked(Proxy* proxy, bool& destroy) {
    destroy = false;
    if (--proxy->refs_ == 0) {
        proxies_.erase(proxy->id_);
        destroy = true;
        const uint64_t all = proxy->remoteRefs_;
        // Handed over to the reply; left in place, they would be counted as still held by the
        // proxy.
        proxy->remoteRefs_ = 0;
        return static_cast<uint32_t>(std::min<uint64_t>(all, 0xFFFFFFFFu));
    }
    // Kept by the callee: a reference it took of its own stays; the lent one goes back.
    if (proxy->remoteRefs_ > 1) {
        --proxy->remoteRefs_;
        return 1;
    }
    // The proxy lives on with a single remote reference. Example: the callee kept the sink, so
    // refs_ went from 2 to 1 with remoteRefs_ at 1. The lent reference becomes the kept one and
    // nothing goes back.
    return 0;
}

// ---- receiving ----

ssize_t Connection::ReadSome(void* buffer, size_t length, bool wait) {
    // Blocking receives end with the socket's receive timeout.
    const int flags = wait || waitOnce_ ? 0 : MSG_DONTWAIT;
    // Small frames come out of one recv with whatever follows them; large bodies go straight
    // from the socket into their own buffer.
    if (readStart_ == readEnd_ && length < sizeof readBuffer_) {
        waitOnce_ = false;
        ssize_t n;
        do {
            n = recv(fd_, readBuffer_, sizeof readBuffer_, flags);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        arrived_ += static_cast<size_t>(n);
        readStart_ = 0;
        readEnd_ = static_cast<size_t>(n);
    }
    if (readStart_ < readEnd_) {
        const size_t n = std::min(length, readEnd_ - readStart_);
        std::memcpy(buffer, readBuffer_ + readStart_, n);
        readStart_ += n;
        return static_cast<ssize_t>(n);
    }
    waitOnce_ = false;
    ssize_t n;
    do {
        n = recv(fd_, buffer, length, flags);
    } while (n < 0 && errno == EINTR);
    if (n > 0) arrived_ += static_cast<size_t>(n);
    return n;
}

Connection::ReadStep Connection::ReadPart(void* buffer, size_t length, size_t& got, bool wait) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (got < length) {
        const ssize_t n = ReadSome(p + got, length - got, wait);
        if (n <= 0) return NothingReceived(n);
        got += static_cast<size_t>(n);
    }
    return ReadStep::kWhole;
}

Connection::ReadStep Connection::NothingReceived(ssize_t n) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadStep::kPartial;
    Break("the peer closed it or died");
    return ReadStep::kEnded;
}

Connection::ReadStep Connection::ReadCallBody(bool wait) {
    Body& body = arriving_.call->body;
    const size_t length = arriving_.header.length;
    while (body.Size() < length) {
        if (body.Size() == body.Capacity()) {
            const size_t next = std::min(length, std::max(kFirstChunk, body.Capacity() * 2));
            if (!body.Grow(next)) {
                Log("orucom: no memory for a frame body of %u bytes", (unsigned)length);
                Break("no memory for a frame body");
                return ReadStep::kEnded;
            }
        }
        // Kept pages may hold more than this body: never read past its end into the next frame.
        const ssize_t n =
            ReadSome(body.Data() + body.Size(), std::min<size_t>(body.Capacity(), length) - body.Size(), wait);
        if (n <= 0) return NothingReceived(n);
        body.Grew(static_cast<size_t>(n));
    }
    return ReadStep::kWhole;
}

Connection::ReadStep Connection::ReadFrame(bool wait, std::shared_ptr<Incoming>& call) {
    Arriving& a = arriving_;
    if (!a.judged) {
        const ReadStep step = ReadPart(&a.header, sizeof a.header, a.headerGot, wait);
        if (step != ReadStep::kWhole) return step;
        a.headerGot = 0;
        switch (a.header.kind) {
        case wire::kRelease:
            return HandleRelease(a.header) ? ReadStep::kWhole : ReadStep::kEnded;
        case wire::kReply:
            if (!BeginReply(a.header)) return ReadStep::kEnded;
            break;
        case wire::kCall:
        case wire::kClassRequest:
            if (!BeginCall(a.header)) return ReadStep::kEnded;
            break;
        default:
            BadFrame("unknown kind", a.header);
            return ReadStep::kEnded;
        }
        a.judged = true;
    }
    if (a.header.kind == wire::kReply) {
        ReadStep step = ReadPart(a.replyOut, a.replyFixed, a.replyOutGot, wait);
        if (step == ReadStep::kWhole) step = ReadPart(a.replyData.data(), a.replyData.size(), a.replyDataGot, wait);
        if (step != ReadStep::kWhole) return step;
        a.judged = false;
        a.replyOutGot = a.replyDataGot = 0;
        return FinishReply(a.header) ? ReadStep::kWhole : ReadStep::kEnded;
    }
    const ReadStep step = ReadCallBody(wait);
    if (step != ReadStep::kWhole) return step;
    a.judged = false;
    call = std::move(a.call);
    return FinishCall(*call) ? ReadStep::kWhole : ReadStep::kEnded;
}

void Connection::WaitReadable() {
    pollfd p{fd_, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
}

// One queued reader is enough, as it reads on by itself. The task holds the connection alive until
// it has run.
void Connection::PostStandby_Locked(const std::shared_ptr<Connection>& self) {
    if (standbyReaders_ > 0) return;
    ++standbyReaders_;
    WorkerPool::Instance().Post([self] { ReadExecute(self); });
}

void Connection::DropArriving_Locked() {
    // Nobody reads an ended connection again: what was arriving goes with its memory.
    arriving_.call.reset();
    arriving_.replyData = std::vector<unsigned char>();
    arriving_.judged = false;
    arriving_.headerGot = 0;
}

void Connection::ReleaseReadingTurn_Locked(const std::shared_ptr<Connection>& self) {
    reading_ = false;
    if (broken_) {
        DropArriving_Locked();
        return;
    }
    if (readStart_ < readEnd_) {
        // The next frame is here already; the socket will not tell.
        PostStandby_Locked(self);
        return;
    }
    ReadWatch::Instance().Arm(watchKey_);
    // A caller waiting for its answer may read it itself now.
    for (auto& entry : pending_) entry.second->cv.notify_one();
}

void Connection::Readable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading_ || broken_) return;
    PostStandby_Locked(shared_from_this());
}

// After true the caller must go into ReadLoop or give the turn back, or nobody will read again.
// The buffer passes from one reader to the next through this lock.
bool Connection::TakeReadingTurn_Locked() {
    if (reading_ || broken_) return false;
    reading_ = true;
    return true;
}

// The count of queued readers goes down even when a caller took the turn in the meantime;
// otherwise PostStandby_Locked would post no more.
void Connection::ReadExecute(std::shared_ptr<Connection> self) {
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        --self->standbyReaders_;
        if (!self->TakeReadingTurn_Locked()) return;
    }
    self->ReadLoop(self, nullptr);
}

void Connection::ReadLoop(const std::shared_ptr<Connection>& self, Pending* mine) {
    arrived_ = 0;
    waitOnce_ = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (mine && mine->done) {
                ReleaseReadingTurn_Locked(self);
                return;
            }
        }
        std::shared_ptr<Incoming> call;
        const ReadStep step = ReadFrame(mine != nullptr, call);
        if (step == ReadStep::kPartial) {
            if (mine) {
                // An answer slower than the receive timeout: wait for it untimed.
                WaitReadable();
                continue;
            }
            // A body that comes in fast is waited for; a peer that trickles bytes or stalls
            // gets no thread.
            if (arrived_ >= sizeof readBuffer_) {
                arrived_ = 0;
                waitOnce_ = true;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ReleaseReadingTurn_Locked(self);
            return;
        }
        if (step == ReadStep::kEnded) {
            std::lock_guard<std::mutex> lock(mutex_);
            ReleaseReadingTurn_Locked(self);
            return;
        }
        if (!call) {
            if (mine) continue;
            // A pool thread that read an answer for a caller lets the turn go, so that the next
            // caller reads its own answer; what else arrives wakes the watch.
            std::lock_guard<std::mutex> lock(mutex_);
            if (readStart_ < readEnd_) continue;
            ReleaseReadingTurn_Locked(self);
            return;
        }
        if (mine) {
            // A thread that waits for its own answer never runs an incoming call.
            if (Admit(call)) WorkerPool::Instance().Post([self, call] { self->RunIncoming(*call); });
            continue;
        }
        if (!Admit(call)) continue;
        // A call that follows soon after the one before: the peer is in a round trip with us.
        const bool roundTrip = std::chrono::steady_clock::now() - lastCallEnd_ < kReaderWait;
        // While this thread runs the call, which may block or call back into the peer, the
        // next frame must be read on another.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ReleaseReadingTurn_Locked(self);
        }
        RunIncoming(*call);
        call.reset();
        {
            // The call was quick: go on reading unless another thread took over.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!TakeReadingTurn_Locked()) return;
        }
        ReadWatch::Instance().Disarm(watchKey_);
        lastCallEnd_ = std::chrono::steady_clock::now();
        arrived_ = 0;
        // Its next call is about to come: wait for it here rather than through the watch.
        waitOnce_ = roundTrip;
    }
}

namespace {

// The connection whose incoming call runs on this thread, for CoTestCancel.
thread_local Connection* t_calling = nullptr;
// That call, and how many notices it registered.
thread_local const void* t_call = nullptr;
thread_local int t_callNotices = 0;

// A method that returns with notices still registered leaves them to a stack that is gone:
// they go with it.
void DropNoticesOf(const void* call) {
    CancelNotices& all = CancelNotices::Instance();
    std::unique_lock<std::mutex> lock(all.mutex);
    for (;;) {
        const auto it = std::find_if(all.notices.begin(), all.notices.end(),
                                     [call](const auto& entry) { return entry.second.call == call; });
        if (it == all.notices.end()) return;
        if (all.WaitIdle(lock, it->first)) all.notices.erase(it->first);
    }
}

// Right after the method returns, before anything else runs on its thread (the reply, the
// host's releases): its stack is gone from then on.
void DropNoticesLeft() {
    if (t_callNotices == 0) return;
    DropNoticesOf(t_call);
    t_callNotices = 0;
}

}  // namespace

void Connection::RunIncoming(Incoming& call) {
    struct Restore {
        Connection* outer;
        const void* outerCall;
        int outerNotices;
        ~Restore() {
            DropNoticesLeft();  // on every path
            t_calling = outer;
            t_call = outerCall;
            t_callNotices = outerNotices;
        }
    } restore{t_calling, t_call, t_callNotices};
    t_calling = this;
    t_call = &restore;
    t_callNotices = 0;
    if (call.header.kind == wire::kClassRequest) {
        RunClassRequest(call);
    } else {
        RunCall(call);
    }
}

void Connection::RecycleBody(Body& body) {
    size_t capacity = 0;
    // Gives null for inline, heap and oversized bodies, which the destructor of the body frees.
    // One set of pages is kept per connection; with several large calls at once the others are
    // unmapped below.
    void* pages = body.Detach(capacity);
    if (!pages) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!spareBody_ && !broken_) {
            spareBody_ = pages;
            spareCapacity_ = capacity;
            return;
        }
    }
    munmap(pages, capacity);
    g_bodyBytes -= capacity;
}

bool Connection::BeginReply(const wire::Header& header) {
    bool found = false;
    uint32_t fixed = 0;
    uint32_t readCapacity = 0;
    bool isRead = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = pending_.find(header.callId);
        if (it != pending_.end()) {
            const Pending& p = *it->second;
            found = true;
            fixed = p.classRequest ? sizeof(wire::ItfRef) : wire::CallShape(p.iface, p.method).reply;
            isRead = !p.classRequest && p.iface == wire::kStream && p.method == wire::kRead;
            readCapacity = p.readCapacity;
        } else if (broken_) {
            return false;
        }
    }
    if (!found) {
        BadFrame("reply to no call", header);
        return false;
    }
    const bool lengthOk = isRead ? header.length >= fixed && header.length - fixed <= readCapacity
                                 : header.length == fixed;
    if (!lengthOk || header.flags != 0 || header.iface != 0 || header.method != 0 || header.object != 0) {
        BadFrame("reply of a wrong shape", header);
        return false;
    }
    std::memset(arriving_.replyOut, 0, sizeof arriving_.replyOut);
    arriving_.replyFixed = fixed;
    arriving_.replyData.resize(isRead ? header.length - fixed : 0);
    return true;
}

bool Connection::FinishReply(const wire::Header& header) {
    const unsigned char* out = arriving_.replyOut;
    const char* bad = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto waiting = pending_.find(header.callId);
        if (waiting == pending_.end()) return !broken_;
        Pending& p = *waiting->second;
        const bool hasRef = p.classRequest || p.method == wire::kQueryInterface ||
                            (p.iface == wire::kClassFactory && p.method == wire::kCreateInstance) ||
                            (p.iface == wire::kContainer && p.method == wire::kFindConnectionPoint) ||
                            (p.iface == wire::kPoint && p.method == wire::kGetConnectionPointContainer);
        uint32_t lentBack = 0;
        if (!p.classRequest && p.iface == wire::kClassFactory && p.method == wire::kCreateInstance) {
            lentBack = Load<uint32_t>(out + sizeof(wire::ItfRef));
        } else if (!p.classRequest && p.iface == wire::kPoint && p.method == wire::kAdvise) {
            lentBack = Load<uint32_t>(out + 4);
        }
        Export* lent = nullptr;
        if (lentBack > 0) {
            const auto entry = exports_.find(p.lentId);
            if (p.lentId == 0 || entry == exports_.end() || entry->second.refs < lentBack) {
                bad = "gives back references it was not lent";
            } else {
                lent = &entry->second;
            }
        }
        IUnknown* result = nullptr;
        Export* pinned = nullptr;
        if (!bad && hasRef) {
            const wire::ItfRef ref = Load<wire::ItfRef>(out);
            if (!Unmarshal_Locked(ref, p.resultIface, false, result, pinned)) bad = "a bad interface reference";
        }
        if (!bad) {
            if (lent) DropRefs_Locked(p.lentId, *lent, lentBack, p.releases);
            if (pinned) p.pinnedId = Load<wire::ItfRef>(out).id;
            p.result = result;
            p.hr = static_cast<HRESULT>(header.status);
            std::memcpy(p.out, out, sizeof p.out);
            p.readData = std::move(arriving_.replyData);
            p.done = true;
            p.cv.notify_one();
            pending_.erase(waiting);
        }
    }
    if (bad) {
        BadFrame(bad, header);
        return false;
    }
    return true;
}

// Takes back references the peer held; giving back more than it holds, or none, is a bad frame.
// The releases go to the pool, because a slow Release would hold up the reading of all further
// frames.
bool Connection::HandleRelease(const wire::Header& header) {
    Releases releases;
    const char* bad = nullptr;
    if (header.length != 0 || header.status == 0 || header.iface != 0 || header.method != 0 || header.flags != 0) {
        bad = "release of a wrong shape";
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(header.object);
        if (found == exports_.end() || found->second.refs < header.status) {
            bad = "releases references it does not hold";
        } else {
            DropRefs_Locked(header.object, found->second, header.status, releases);
        }
    }
    if (bad) {
        BadFrame(bad, header);
        return false;
    }
    if (!releases.empty()) WorkerPool::Instance().Post([releases] { RunReleases(releases); });
    // If this closes the connection, true is still right: the next read sees the end and its Break
    // does nothing.
    CloseIfIdle();
    return true;
}

bool Connection::BeginCall(const wire::Header& header) {
    const bool classRequest = header.kind == wire::kClassRequest;
    const wire::Shape shape = classRequest ? wire::Shape{true, 2 * sizeof(GUID), sizeof(wire::ItfRef)}
                                           : wire::CallShape(header.iface, header.method);
    const bool optionalOut = !classRequest && ((header.iface == wire::kStream &&
                                                (header.method == wire::kRead || header.method == wire::kWrite)) ||
                                               (header.iface == wire::kContainer &&
                                                header.method == wire::kEnumConnectionPoints) ||
                                               (header.iface == wire::kPoint && header.method == wire::kEnumConnections));
    const char* bad = nullptr;
    if (!shape.valid) {
        bad = "no such method";
    } else if (shape.request != wire::kVariableLength && header.length != shape.request) {
        bad = "wrong length";
    } else if ((header.flags & ~(optionalOut ? wire::kFlagOutGiven : 0)) != 0 || header.status != 0 ||
               (classRequest && (header.object != 0 || header.iface != 0 || header.method != 0))) {
        bad = "bad header fields";
    } else {
        // Only objects exported to this connection may be called.
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = exports_.find(header.object);
        if (!classRequest && (found == exports_.end() || found->second.refs == 0 || found->second.iface != header.iface))
            bad = "an object id not exported to it";
    }
    if (bad) {
        BadFrame(bad, header);
        return false;
    }
    std::shared_ptr<Incoming> call(new Incoming);
    call->header = header;
    if (header.length <= Body::kHeapBody) {
        if (!call->body.Grow(header.length)) {
            Log("orucom: no memory for a frame body of %u bytes", (unsigned)header.length);
            Break("no memory for a frame body");
            return false;
        }
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spareBody_) {
            call->body.Adopt(spareBody_, spareCapacity_);
            spareBody_ = nullptr;
        }
    }
    arriving_.call = std::move(call);
    return true;
}

bool Connection::FinishCall(Incoming& call) {
    const wire::Header& header = call.header;
    const bool classRequest = header.kind == wire::kClassRequest;
    const bool hasArg = !classRequest && ((header.iface == wire::kClassFactory && header.method == wire::kCreateInstance) ||
                                          (header.iface == wire::kPoint && header.method == wire::kAdvise));
    const char* bad = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) return false;
        Export* target = nullptr;
        if (!classRequest) {
            // Look again: a release may have come in between.
            const auto found = exports_.find(header.object);
            if (found == exports_.end() || found->second.refs == 0 || found->second.iface != header.iface) {
                bad = "an object id not exported to it";
            } else {
                target = &found->second;
            }
        }
        if (!bad && hasArg) {
            const wire::ItfRef ref = Load<wire::ItfRef>(call.body.Data());
            Export* pinned = nullptr;
            if (ref.tag == wire::kSenderObject && ref.iface != wire::kUnknown) {
                bad = "a bad interface reference";
            } else if (!Unmarshal_Locked(ref, wire::kUnknown, true, call.arg, pinned)) {
                bad = "a bad interface reference";
            } else if (pinned) {
                call.argPinnedId = ref.id;
            } else if (call.arg) {
                call.argProxy = Proxy::From(call.arg);
            }
        }
        if (!bad) {
            if (target) {
                ++target->busy;
                call.target = target->object;
                call.targetId = header.object;
            }
            ++incoming_;
            used_ = true;
        }
    }
    if (bad) {
        BadFrame(bad, header);
        return false;
    }
    return true;
}

void Connection::Reply(const Incoming& call, HRESULT hr, const void* body, uint32_t length,
                       std::vector<unsigned char> readData) {
    OutFrame frame;
    const wire::Header header{wire::kReply, 0, 0, 0, call.header.callId, 0, static_cast<uint32_t>(hr),
                              static_cast<uint32_t>(length + readData.size())};
    std::memcpy(frame.head, &header, sizeof header);
    std::memcpy(frame.head + sizeof header, body, length);
    frame.headLength = sizeof header + length;
    frame.owned = std::move(readData);
    frame.data = frame.owned.data();
    frame.dataLength = frame.owned.size();
    frame.answerBytes = static_cast<uint32_t>(sizeof frame + frame.owned.capacity());
    size_t unanswered, bytes;
    {
        std::shared_ptr<Connection> drop;  // released after the lock
        std::unique_lock<std::mutex> lock(mutex_);
        readsReserved_ -= call.reserved;
        if (broken_) return;
        unanswered = unsentAnswerCount_ + deferredReads_.size() + 1;
        if (unanswered < kUnansweredLimit) {
            Queue_Locked(lock, std::move(frame), drop);
            // A Read's answer may hold less than was set aside for it.
            ResumeReads_Locked();
            return;
        }
        bytes = unsentAnswers_ + frame.answerBytes;
    }
    CutOff(unanswered, bytes);
}

void Connection::CutOff(size_t unanswered, size_t bytes) {
    // The peer keeps calling and takes none of the answers: cut off, as a peer that breaks the
    // rules of the frames is.
    if (Break(nullptr))
        Log("orucom: process %d leaves %d of our answers unread (%d bytes of them queued), closing its connection",
            peerPid_, (int)unanswered, (int)bytes);
}

namespace {

bool IsRead(const wire::Header& header) {
    return header.kind == wire::kCall && header.iface == wire::kStream && header.method == wire::kRead;
}

}  // namespace

size_t Connection::ReadAnswerCost(const Incoming& call) {
    return sizeof(OutFrame) + std::min(Load<uint32_t>(call.body.Data()), kReadLimit);
}

bool Connection::Reserve_Locked(Incoming& call) {
    const size_t cost = ReadAnswerCost(call);
    const size_t held = unsentAnswers_ + readsReserved_;
    if (held != 0 && held + cost > kUnsentAnswersLimit) return false;
    readsReserved_ += cost;
    call.reserved = cost;
    return true;
}

bool Connection::Admit(const std::shared_ptr<Incoming>& call) {
    if (!IsRead(call->header)) return true;
    size_t unanswered, bytes;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // On an ended connection the call runs and its answer goes nowhere, as any other's.
        if (broken_) return true;
        if (deferredReads_.empty() && Reserve_Locked(*call)) return true;
        deferredReads_.push_back(call);
        unanswered = unsentAnswerCount_ + deferredReads_.size();
        if (unanswered < kUnansweredLimit) return false;
        bytes = unsentAnswers_;
    }
    CutOff(unanswered, bytes);
    return false;
}

void Connection::ResumeReads_Locked() {
    while (!deferredReads_.empty() && !broken_) {
        const std::shared_ptr<Incoming> call = deferredReads_.front();
        if (!Reserve_Locked(*call)) return;
        deferredReads_.pop_front();
        std::shared_ptr<Connection> self = shared_from_this();
        WorkerPool::Instance().Post([self, call] { self->RunIncoming(*call); });
    }
}

void Connection::RunClassRequest(Incoming& call) {
    GUID clsid, riid;
    std::memcpy(&clsid, call.body.Data(), sizeof clsid);
    std::memcpy(&riid, call.body.Data() + sizeof clsid, sizeof riid);
    HRESULT hr = REGDB_E_CLASSNOTREG;
    wire::ItfRef ref = NullRef();
    uint8_t iface = 0;
    if (IUnknown* object = LiveClassObject(registration_, clsid)) {
        void* out = nullptr;
        hr = wire::IfaceOf(riid, iface) ? object->QueryInterface(riid, &out) : E_NOINTERFACE;
        DropNoticesLeft();
        object->Release();
        IUnknown* result = SUCCEEDED(hr) ? AsUnknown(out, iface) : nullptr;
        IUnknown* home = nullptr;
        bool kept;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kept = MarshalOut_Locked(result, iface, ref, home);
        }
        if (!kept && result) result->Release();
    }
    Reply(call, hr, &ref, sizeof ref);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --incoming_;
    }
    CloseIfIdle();
}

void Connection::RunCall(Incoming& call) {
    const wire::Header& header = call.header;
    const unsigned char* in = call.body.Data();
    unsigned char out[24] = {};
    uint32_t outLength = wire::CallShape(header.iface, header.method).reply;
    std::vector<unsigned char> readData;
    const bool isRead = header.iface == wire::kStream && header.method == wire::kRead;
    HRESULT hr = E_FAIL;
    // An interface pointer that the callee hands back, with its reference, and its interface.
    void* result = nullptr;
    uint8_t resultIface = 0;
    bool hasResult = false;
    const bool outGiven = (header.flags & wire::kFlagOutGiven) != 0;

    switch (header.iface * 16 + header.method) {
    default: {  // QueryInterface, through any interface
        GUID riid;
        std::memcpy(&riid, in, sizeof riid);
        hasResult = true;
        hr = wire::IfaceOf(riid, resultIface) ? call.target->QueryInterface(riid, &result) : E_NOINTERFACE;
        break;
    }
    case wire::kClassFactory * 16 + wire::kCreateInstance: {
        GUID riid;
        std::memcpy(&riid, in + sizeof(wire::ItfRef), sizeof riid);
        hasResult = true;
        hr = wire::IfaceOf(riid, resultIface)
                 ? static_cast<IClassFactory*>(call.target)->CreateInstance(call.arg, riid, &result)
                 : E_NOINTERFACE;
        break;
    }
    case wire::kClassFactory * 16 + wire::kLockServer:
        hr = static_cast<IClassFactory*>(call.target)->LockServer(Load<BOOL>(in));
        break;
    case wire::kStream * 16 + wire::kRead: {
        const ULONG wanted = std::min(Load<uint32_t>(in), kReadLimit);
        readData.resize(wanted);
        ULONG got = 0;
        hr = static_cast<ISequentialStream*>(call.target)->Read(readData.data(), wanted, outGiven ? &got : nullptr);
        got = std::min(got, wanted);
        Store<uint32_t>(out, got);
        readData.resize(got);
        break;
    }
    case wire::kStream * 16 + wire::kWrite: {
        ULONG written = 0;
        hr = static_cast<ISequentialStream*>(call.target)
                 ->Write(call.body.Data(), static_cast<ULONG>(call.body.Size()), outGiven ? &written : nullptr);
        Store<uint32_t>(out, written);
        break;
    }
    case wire::kContainer * 16 + wire::kEnumConnectionPoints:
        hr = CallEnum(static_cast<IConnectionPointContainer*>(call.target),
                      &IConnectionPointContainer::EnumConnectionPoints, outGiven);
        break;
    case wire::kContainer * 16 + wire::kFindConnectionPoint: {
        GUID riid;
        std::memcpy(&riid, in, sizeof riid);
        IConnectionPoint* cp = nullptr;
        hr = static_cast<IConnectionPointContainer*>(call.target)->FindConnectionPoint(riid, &cp);
        result = cp;
        resultIface = wire::kPoint;
        hasResult = true;
        break;
    }
    case wire::kPoint * 16 + wire::kGetConnectionInterface: {
        IID iid{};
        hr = static_cast<IConnectionPoint*>(call.target)->GetConnectionInterface(&iid);
        std::memcpy(out, &iid, sizeof iid);
        break;
    }
    case wire::kPoint * 16 + wire::kGetConnectionPointContainer: {
        IConnectionPointContainer* c = nullptr;
        hr = static_cast<IConnectionPoint*>(call.target)->GetConnectionPointContainer(&c);
        result = c;
        resultIface = wire::kContainer;
        hasResult = true;
        break;
    }
    case wire::kPoint * 16 + wire::kAdvise: {
        DWORD cookie = 0;
        hr = static_cast<IConnectionPoint*>(call.target)->Advise(call.arg, &cookie);
        Store<uint32_t>(out, cookie);
        break;
    }
    case wire::kPoint * 16 + wire::kUnadvise:
        hr = static_cast<IConnectionPoint*>(call.target)->Unadvise(Load<uint32_t>(in));
        break;
    case wire::kPoint * 16 + wire::kEnumConnections:
        hr = CallEnum(static_cast<IConnectionPoint*>(call.target), &IConnectionPoint::EnumConnections, outGiven);
        break;
    }

    DropNoticesLeft();
    // Before the reply: the peer's next large body may follow it at once.
    RecycleBody(call.body);
    IUnknown* home = nullptr;
    IUnknown* unmarshalled = hasResult && SUCCEEDED(hr) ? AsUnknown(result, resultIface) : nullptr;
    if (hasResult && FAILED(hr) && result) AsUnknown(result, resultIface)->Release();
    Proxy* doomed = nullptr;
    Releases releases;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hasResult) {
            wire::ItfRef ref;
            if (!MarshalOut_Locked(unmarshalled, resultIface, ref, home)) {
                releases.emplace_back(unmarshalled, 1);
                ref = NullRef();
            }
            std::memcpy(out, &ref, sizeof ref);
        }
        if (call.argProxy) {
            bool destroy = false;
            const uint32_t back = GiveBackLent_Locked(call.argProxy, destroy);
            if (destroy) doomed = call.argProxy;
            Store<uint32_t>(out + (header.iface == wire::kClassFactory ? sizeof(wire::ItfRef) : 4), back);
        }
    }
    Reply(call, hr, out, isRead ? 4 : outLength, std::move(readData));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (call.argPinnedId != 0) {
            const auto found = exports_.find(call.argPinnedId);
            if (found != exports_.end()) Unpin_Locked(call.argPinnedId, found->second, releases);
        }
        const auto found = exports_.find(call.targetId);
        if (found != exports_.end()) Unpin_Locked(call.targetId, found->second, releases);
        --incoming_;
    }
    delete doomed;
    RunReleases(releases);
    if (home) home->Release();
    CloseIfIdle();
}

size_t Connection::AllUnsentAnswerBytes() {
    Connections& connections = Connections::Instance();
    std::lock_guard<std::mutex> lock(connections.mutex);
    size_t bytes = 0;
    for (Connection* connection : connections.all) {
        std::lock_guard<std::mutex> hold(connection->mutex_);
        bytes += connection->unsentAnswers_;
    }
    return bytes;
}

bool Connection::IsBroken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return broken_;
}

HRESULT CoTestCancelOnThisThread() {
    if (t_calling == nullptr) return E_UNEXPECTED;
    return t_calling->IsBroken() ? RPC_E_CALL_CANCELED : RPC_S_CALLPENDING;
}

HRESULT RegisterCancelNotice(void (*notify)(void*), void* context, DWORD* cookie) {
    if (!notify || !cookie) return E_POINTER;
    *cookie = 0;
    if (t_calling == nullptr) return E_UNEXPECTED;
    CancelNotices& all = CancelNotices::Instance();
    std::lock_guard<std::mutex> lock(all.mutex);
    // The end marks the connection before it looks for its notices: one registered here either
    // sees the end now or is found by it.
    if (t_calling->IsBroken()) return RPC_E_CALL_CANCELED;
    // Once the count wraps, past ids may still be registered.
    DWORD id;
    do {
        id = all.next++;
    } while (id == 0 || all.notices.count(id) != 0);
    all.notices.emplace(id, CancelNotices::Notice{t_calling, notify, context, t_call});
    ++t_callNotices;
    *cookie = id;
    return S_OK;
}

HRESULT RevokeCancelNotice(DWORD cookie) {
    CancelNotices& all = CancelNotices::Instance();
    std::unique_lock<std::mutex> lock(all.mutex);
    const auto it = all.notices.find(cookie);
    if (it == all.notices.end()) return E_INVALIDARG;
    if (!it->second.running) {
        all.notices.erase(it);
        return S_OK;
    }
    // Its notify runs now: once it returns, the notice has gone, as one that ran.
    all.WaitIdle(lock, cookie);
    return E_INVALIDARG;
}

HRESULT Connection::RequestClassObject(const std::shared_ptr<Connection>& connection, REFCLSID rclsid, REFIID riid,
                                       void** ppv) {
    *ppv = nullptr;
    Pending pending;
    pending.classRequest = true;
    if (!wire::IfaceOf(riid, pending.resultIface)) {
        {
            std::lock_guard<std::mutex> lock(connection->mutex_);
            // Nothing was sent, yet the connection must count as used, or CloseIfIdle would leave
            // it open.
            connection->used_ = true;
        }
        connection->CloseIfIdle();
        return E_NOINTERFACE;
    }
    unsigned char body[2 * sizeof(GUID)];
    std::memcpy(body, &rclsid, sizeof rclsid);
    std::memcpy(body + sizeof rclsid, &riid, sizeof riid);
    const wire::Header header{wire::kClassRequest, 0, 0, 0, 0, 0, 0, sizeof body};
    const HRESULT hr = connection->Invoke(header, body, sizeof body, nullptr, 0, pending);
    if (SUCCEEDED(hr) && pending.result) {
        *ppv = AsTyped(pending.result, pending.resultIface);
    } else if (pending.result) {
        pending.result->Release();
    }
    // A success without an object would leave the caller with S_OK and a null pointer, so it is
    // reported as E_NOINTERFACE.
    return pending.result || FAILED(hr) ? hr : E_NOINTERFACE;
}

}  // namespace detail

HRESULT CoTestCancel() { return detail::CoTestCancelOnThisThread(); }

HRESULT CoRegisterCancelNotice(void (*notify)(void* context), void* context, DWORD* lpdwCookie) {
    return detail::RegisterCancelNotice(notify, context, lpdwCookie);
}

HRESULT CoRevokeCancelNotice(DWORD dwCookie) { return detail::RevokeCancelNotice(dwCookie); }

HRESULT CoDisconnectProxy(IUnknown* pProxy) {
    if (!pProxy) return E_POINTER;
    detail::Proxy* proxy = detail::Proxy::From(pProxy);
    if (!proxy) return S_FALSE;
    proxy->Disconnect();
    return S_OK;
}

namespace testing {
size_t BodyBytesInUse() { return detail::g_bodyBytes.load(); }
size_t LiveConnections() { return detail::g_liveConnections.load(); }
size_t UnsentAnswersLimit() { return detail::kUnsentAnswersLimit; }
size_t UnansweredCallsLimit() { return detail::kUnansweredLimit; }
size_t UnsentAnswerBytes() { return detail::Connection::AllUnsentAnswerBytes(); }
size_t CancelNoticesRegistered() {
    detail::CancelNotices& all = detail::CancelNotices::Instance();
    std::lock_guard<std::mutex> lock(all.mutex);
    return all.notices.size();
}
void FailNextBodyAllocation() { detail::g_failNextBody = true; }
void EndDuringNextSend() { detail::g_endDuringNextSend = true; }
}  // namespace testing

}  // namespace orucom
