#pragma once

#include "Wire.hpp"

#include <orucom/Interfaces.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace orucom {
namespace detail {

class Proxy;
class Registration;
class Body;

// Whether the process at the other end of the connected socket fd runs as our effective user;
// logs a refusal otherwise.
bool PeerIsSameUser(int fd);

// CoTestCancel, CoRegisterCancelNotice and CoRevokeCancelNotice for the calling thread.
HRESULT CoTestCancelOnThisThread();
HRESULT RegisterCancelNotice(void (*notify)(void*), void* context, DWORD* cookie);
HRESULT RevokeCancelNotice(DWORD cookie);

// References to give up outside every lock: Release on each object as many times as listed.
using Releases = std::vector<std::pair<IUnknown*, uint64_t>>;
void RunReleases(const Releases& releases);

// One socket between two processes of the user, and everything that crosses it: the objects this
// process exported to the peer (with the references the peer holds on them), the proxies of the
// peer's objects, and the calls waiting for their replies. Either end calls the other's objects.
//
// Threads: one thread at a time reads the socket. It hands replies to their waiting callers and
// does the bookkeeping of every frame in arrival order; to run an incoming call it passes the
// reading on to another pool thread and runs the call itself, so the thread that waits for a reply
// never runs an incoming call, and a call that blocks never stops the reading. A caller waiting
// for its reply reads it itself when nobody else reads. Otherwise a pool thread reads once the
// watch sees bytes, without blocking: when they run out it leaves what it has of a frame for the
// next reader and gives the socket back to the watch, so a connection with no call running and
// no frame arriving holds no thread. It waits a moment first only when more is due: the next
// call of a peer in a round trip with us, the rest of a body that comes in fast.
//
// Locks, in the order that every path takes them: the process's cancel notices' mutex, then a
// connection's mutex_, then one of the watch's, the live proxies' or the call threads' pool's,
// never two of these last together (the tests' table of connections comes before mutex_).
//
// Sending never blocks, and reading never waits for it: every frame joins the connection's queue
// and one thread at a time (the send turn) moves what the socket takes; when the socket is full
// the watch takes over and sends the rest once there is room. A caller waits for its reply, not
// for its send (its bytes stay its own until they are out); a reply or a release is queued and
// its thread goes on. So two peers that flood each other always go on reading each other, and a
// peer that takes none of our answers costs no thread: only its unsent answers, which are bounded.
// A Read, whose answer may be large, waits to run (holding no thread) while the answers queued
// and those of the Reads still running hold more than a bound of our memory, and runs once the
// peer has taken some: a peer that waits for each of its answers is not cut off, whether it reads
// from one thread or from hundreds; one that keeps calling and takes none is, once it leaves more
// calls unanswered (4096) than a peer's threads in calls would.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Takes the connected socket fd (its peer's credentials already checked) and starts reading
    // it. A connection accepted for a registration answers class requests while it is live.
    static std::shared_ptr<Connection> Start(int fd, std::weak_ptr<Registration> registration);
    // The class object of rclsid from the connection's peer, as a proxy in *ppv.
    static HRESULT RequestClassObject(const std::shared_ptr<Connection>& connection, REFCLSID rclsid, REFIID riid,
                                      void** ppv);

    // A call waiting for its reply.
    struct Pending;
    // Makes the call described by the header (callId filled in here) with the body bytes and,
    // for Write, the caller's data after them; waits for the reply or the connection's end.
    HRESULT Invoke(wire::Header header, const void* body, uint32_t bodyLength, const void* data,
                   uint32_t dataLength, Pending& pending);
    // Encodes p as an argument that the callee borrows for the call; *lentId names the export
    // that lends it (0 when p is null or an object of the peer). False once the connection ended.
    bool MarshalIn(IUnknown* p, wire::ItfRef& ref, uint64_t& lentId);

    // The caller's side of a finished call: takes up a result that came home and gives back
    // lent references, on the caller's thread.
    void Finish(Pending& pending);
    void SendRelease(uint64_t id, uint64_t count);
    void CloseIfIdle();
    // The watch thread: bytes arrived while the reading turn was free.
    void Readable();
    // The watch thread: the socket takes bytes again.
    void Writable();
    // Ends the connection as the peer's death would, from this side (CoDisconnectProxy).
    void Disconnect();
    // Any thread: the connection has ended.
    bool IsBroken();
    // Bytes of answers waiting to be sent on all connections of the process (for the tests).
    static size_t AllUnsentAnswerBytes();

private:
    struct Export {
        IUnknown* object;
        uint8_t iface;
        uint64_t refs = 0;      // references the peer holds
        uint32_t busy = 0;      // calls running on it and arguments that point at it
        uint64_t deferred = 0;  // references that went back while it was busy
    };
    struct Incoming;
    enum class ReadStep {
        kWhole,    // a frame has arrived and been dealt with
        kPartial,  // no more bytes for now
        kEnded,    // the connection ended
    };

    Connection(int fd, std::weak_ptr<Registration> registration);

    // A pool thread posted to read: takes the reading turn unless another thread has it.
    static void ReadExecute(std::shared_ptr<Connection> self);
    // Reads frames with the reading turn held. With mine, blocking, until that call's answer
    // came (frames of incoming calls go to the pool); without, as long as bytes come, running
    // incoming calls itself and taking the turn back after quick ones. Returns with the turn
    // given back.
    void ReadLoop(const std::shared_ptr<Connection>& self, Pending* mine);
    void RunIncoming(Incoming& call);
    // Keeps a large body's pages for the next one, or frees them.
    void RecycleBody(Body& body);
    bool TakeReadingTurn_Locked();
    // The reading itself, with the turn held; it blocks (until the receive timeout) with wait,
    // or once after waitOnce_ was set, else never.
    ssize_t ReadSome(void* buffer, size_t length, bool wait);
    ReadStep ReadPart(void* buffer, size_t length, size_t& got, bool wait);
    // A receive that brought no byte: none for now, or the connection's end (then broken).
    ReadStep NothingReceived(ssize_t n);
    // Goes on with the frame that is arriving; kWhole once it is in and judged, with the call to
    // run in call (null for a reply or a release, dealt with already).
    ReadStep ReadFrame(bool wait, std::shared_ptr<Incoming>& call);
    ReadStep ReadCallBody(bool wait);
    // Until bytes (or the end) arrive.
    void WaitReadable();
    // Each frame kind is judged on its header first, the rest once its body is in.
    bool BeginReply(const wire::Header& header);
    bool FinishReply(const wire::Header& header);
    bool HandleRelease(const wire::Header& header);
    bool BeginCall(const wire::Header& header);
    bool FinishCall(Incoming& call);
    void RunCall(Incoming& call);
    void RunClassRequest(Incoming& call);
    // readData: a Read's answer, its count and bytes, sent after the fixed part of body.
    void Reply(const Incoming& call, HRESULT hr, const void* body, uint32_t length,
               std::vector<unsigned char> readData = {});
    // With the reading turn, for a call that came in whole: false when it does not run now, as
    // a Read that waits for room among the answers (it runs once there is) or one of a peer that
    // is cut off for the answers it leaves.
    bool Admit(const std::shared_ptr<Incoming>& call);
    // What a Read's answer will hold of our memory.
    static size_t ReadAnswerCost(const Incoming& call);
    // Sets aside room among the answers for a Read's; false when there is none now.
    bool Reserve_Locked(Incoming& call);
    // Starts the Reads that wait, as far as there is room among the answers.
    void ResumeReads_Locked();
    // Ends the connection of a peer that takes none of its answers, with a line.
    void CutOff(size_t unanswered, size_t bytes);

    // A frame waiting in the queue, or being sent.
    struct OutFrame {
        unsigned char head[sizeof(wire::Header) + 64];
        size_t headLength = 0;
        const unsigned char* data = nullptr;  // a caller's bytes, or owned's
        size_t dataLength = 0;
        std::vector<unsigned char> owned;
        size_t sent = 0;            // of head and data together
        Pending* caller = nullptr;  // waits until its bytes are out of the queue
        uint32_t answerBytes = 0;   // counted in unsentAnswers_ until sent
    };
    // Queues the frame and, when nobody has the send turn, sends it at once as far as the socket
    // takes it; never blocks. drop takes the connection's own reference when it ended here.
    void Queue_Locked(std::unique_lock<std::mutex>& lock, OutFrame&& frame, std::shared_ptr<Connection>& drop);
    // With the send turn: sends from the queue until it is empty, the socket is full (the watch
    // goes on) or this thread has sent its share; gives the turn back. Lock held on entry and
    // return, not while sending.
    void Flush_Locked(std::unique_lock<std::mutex>& lock, std::shared_ptr<Connection>& drop);
    // Nothing in the queue goes out any more: its callers are told.
    void DropQueue_Locked();

    // The end of the connection: every waiting call fails, every reference of the peer goes.
    // reason null: a quiet end (the connection fell idle or the peer closed an idle one). True
    // for the first caller.
    bool Break(const char* reason);
    void BadFrame(const char* what, const wire::Header& header);
    // Marks the connection ended; true for the first caller.
    bool MarkBroken_Locked(std::shared_ptr<Connection>& drop);

    // Marshalling; each under mutex_.
    bool MarshalOut_Locked(IUnknown* p, uint8_t iface, wire::ItfRef& ref, IUnknown*& homeProxy);
    bool Unmarshal_Locked(const wire::ItfRef& ref, uint8_t expectedIface, bool lent, IUnknown*& out,
                          Export*& pinned);
    void DropRefs_Locked(uint64_t id, Export& entry, uint64_t count, Releases& releases);
    void Unpin_Locked(uint64_t id, Export& entry, Releases& releases);
    uint32_t GiveBackLent_Locked(Proxy* proxy, bool& destroy);
    bool Idle_Locked() const;

    const int fd_;
    int peerPid_ = 0;
    uint64_t watchKey_ = 0;
    std::shared_ptr<Connection> self_;  // until the connection ends
    const std::weak_ptr<Registration> registration_;

    std::mutex mutex_;
    bool broken_ = false;
    bool used_ = false;
    uint32_t nextCallId_ = 1;
    uint32_t incoming_ = 0;
    bool reading_ = false;         // a thread reads the socket
    uint32_t standbyReaders_ = 0;  // posted readers that have not started yet
    // Sending.
    std::deque<OutFrame> outgoing_;
    bool sending_ = false;         // a thread has the send turn
    bool writeWaiting_ = false;    // the socket was full: the watch sends on once it takes more
    bool endWhenSent_ = false;     // ended while idle: what is queued still goes, then the end
    size_t unsentAnswers_ = 0;     // what our replies in the queue hold, in bytes
    size_t unsentAnswerCount_ = 0;  // and how many
    size_t readsReserved_ = 0;     // set aside for the answers of Reads that run
    std::deque<std::shared_ptr<Incoming>> deferredReads_;  // Reads that wait for room, in order
    // Gives the reading turn back: arms the watch and tells waiting callers, or posts a reader at
    // once when bytes read ahead are waiting; on an ended connection drops the frame that was
    // arriving.
    void ReleaseReadingTurn_Locked(const std::shared_ptr<Connection>& self);
    void PostStandby_Locked(const std::shared_ptr<Connection>& self);
    void DropArriving_Locked();
    // Touched only by the thread with the reading turn (and by the end, once nobody has it).
    // Bytes read ahead of the frame being parsed.
    unsigned char readBuffer_[4096];
    size_t readStart_ = 0;
    size_t readEnd_ = 0;
    size_t arrived_ = 0;  // bytes taken from the socket since the reader last waited
    bool waitOnce_ = false;  // more is due: the next receive may wait for it
    std::chrono::steady_clock::time_point lastCallEnd_{};  // of the last call a reader ran here
    // The frame that is arriving, left here by a reader whose bytes ran out.
    struct Arriving {
        wire::Header header{};
        size_t headerGot = 0;
        bool judged = false;  // its header was; the body comes
        std::shared_ptr<Incoming> call;
        unsigned char replyOut[24] = {};
        size_t replyFixed = 0;
        size_t replyOutGot = 0;
        std::vector<unsigned char> replyData;
        size_t replyDataGot = 0;
    } arriving_;
    // One large body's pages kept for the next one, so that a run of large writes does not fault
    // in fresh pages each time.
    void* spareBody_ = nullptr;
    size_t spareCapacity_ = 0;
    std::unordered_map<uint32_t, Pending*> pending_;
    std::unordered_map<uint64_t, Export> exports_;
    std::map<std::pair<IUnknown*, uint8_t>, uint64_t> exportIds_;
    uint64_t nextExportId_ = 1;
    std::unordered_map<uint64_t, Proxy*> proxies_;

    friend class Proxy;
};

struct Connection::Pending {
    uint8_t iface = 0;
    uint8_t method = 0;
    uint8_t resultIface = 0;  // the interface of an interface pointer in the reply
    uint32_t readCapacity = 0;
    bool classRequest = false;
    uint64_t lentId = 0;      // the export of an argument lent to the callee, 0 for none
    uint64_t pinnedId = 0;    // a result that came home: its export, pinned until the caller's AddRef
    bool done = false;
    bool queued = false;  // its bytes are in the connection's queue
    HRESULT hr = E_FAIL;
    unsigned char out[24] = {};
    std::vector<unsigned char> readData;
    IUnknown* result = nullptr;  // with the caller's one reference
    Releases releases;           // lent references given back, run on the caller's thread
    std::condition_variable cv;
};

}  // namespace detail
}  // namespace orucom
