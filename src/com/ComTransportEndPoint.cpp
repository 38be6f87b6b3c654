#include <orutransport/ComTransportEndPoint.hpp>

#include <orutransport/ComTransport.hpp>
#include <orutransport/ComTransportEndPointFactory.hpp>
#include <orutransport/GenericTransporter.hpp>

#include "ComCallDeadline.hpp"
#include "ComLog.hpp"

#include <orucom/Runtime.hpp>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include <chrono>
#include <unordered_set>

namespace orutransport {

using namespace orucom;

// Both ends must agree on this id: PushInterfaceToPeer asks the server for it, and
// FindConnectionPoint answers to no other.
const orucore::utility::Guid GUID_CONNECTION_POINT_REVERSE_STREAM("2d0047eb-a6b7-44e3-b606-d840778ca5b0");

namespace {

// Where a message has no bytes: an empty write still needs a valid address.
const unsigned char kNoBytes = 0;

// The streams of every live endpoint of this process. A sink that came home is known as one of
// ours by its address alone, without asking the host's object for its type: a class built
// without RTTI has none to give. Never destroyed: endpoints may go while the process exits.
class LiveEndPoints {
public:
    static LiveEndPoints& Instance() {
        static LiveEndPoints* live = new LiveEndPoints();
        return *live;
    }
    void Add(const ISequentialStream* stream) {
        boost::lock_guard<boost::mutex> hold(lock);
        streams.insert(stream);
    }
    void Remove(const ISequentialStream* stream) {
        boost::lock_guard<boost::mutex> hold(lock);
        streams.erase(stream);
    }
    bool Contains(const ISequentialStream* stream) {
        boost::lock_guard<boost::mutex> hold(lock);
        return streams.count(stream) != 0;
    }

private:
    boost::mutex lock;
    std::unordered_set<const ISequentialStream*> streams;
};

}  // namespace

ComTransportEndPoint::ComTransportEndPoint(ComTransportEndPointFactory* f, uint64_t sessionId, bool parentReference)
    : refCount(1),
      factory(f),
      parentRef(parentReference),
      logger(f->GetLogger()),
      id(sessionId),
      reporting(0),
      advising(false),
      connecting(false),
      sendingStopped(false),
      sending(nullptr),
      peer(nullptr),
      pendingPeer(nullptr),
      remoteConnectionPoint(nullptr),
      cookie(0) {
    logger("ComTransportEndPoint::ctor (%x), id=%lld", comlog::Address(this), (long long)id);
    factory->EndPointAddRef(this);
    LiveEndPoints::Instance().Add(Stream());
}

ComTransportEndPoint::~ComTransportEndPoint() {
    logger("ComTransportEndPoint::dtor (%x), id=%lld", comlog::Address(this), (long long)id);
    LiveEndPoints::Instance().Remove(Stream());
    Disconnect(false);
    factory->EndPointRelease(this);
}

uint64_t ComTransportEndPoint::GetID() { return id; }

uint32_t ComTransportEndPoint::GetRefCount() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    return refCount;
}

// The COM bases have different addresses, so each branch casts to the exact interface before the
// pointer is stored as void. IUnknown gets the ISequentialStream address each time, as COM
// requires one stable IUnknown pointer per object.
HRESULT ComTransportEndPoint::QueryInterface(REFIID riid, void** ppvObject) {
    if (comlog::Enabled(logger)) {
        logger("ComTransportEndPoint::QueryInterface (%x) ref=%d, id=%lld, service=\"%s\"", comlog::Address(this),
               (int)GetRefCount(), (long long)id, comlog::GuidText(riid).c_str());
    }
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
        logger("ComTransportEndPoint::QueryInterface (%x) found good interface (%s)", comlog::Address(this),
               riid == IID_IUnknown ? "IUnknown" : "ISequentialStream");
        *ppvObject = static_cast<ISequentialStream*>(this);
    } else if (riid == IID_IConnectionPointContainer) {
        logger("ComTransportEndPoint::QueryInterface (%x) found good interface (IConnectionPointContainer)",
               comlog::Address(this));
        *ppvObject = static_cast<IConnectionPointContainer*>(this);
    } else if (riid == IID_IConnectionPoint) {
        logger("ComTransportEndPoint::QueryInterface (%x) found good interface (IConnectionPoint)", comlog::Address(this));
        *ppvObject = static_cast<IConnectionPoint*>(this);
    } else {
        logger("ComTransportEndPoint::QueryInterface (%x) unsupported interface", comlog::Address(this));
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ComTransportEndPoint::AddRef() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    const ULONG count = ++refCount;
    logger("ComTransportEndPoint::AddRef (%x) ref=%d, id=%lld", comlog::Address(this), (int)count, (long long)id);
    return count;
}

// Besides freeing the object at zero, this detects that the other side has let go. With parentRef
// set and the count down to 1, only the session's reference is left, so the session is told to
// end. Example: session and remote hold one each, the remote's Release takes 2 to 1, and
// SessionEnd runs.
ULONG ComTransportEndPoint::Release() {
    ULONG count;
    bool report;
    bool destroy;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        count = --refCount;
        logger("ComTransportEndPoint::Release (%x) ref=%d, id=%lld, parentref=%d", comlog::Address(this), (int)count,
               (long long)id, (int)parentRef);
        report = parentRef && count == 1;
        // SessionEnd runs without the lock, and this thread no longer owns a reference. If the
        // session releases meanwhile, the count goes from 1 to 0 with reporting at 1, so that call
        // does not delete; the block below then finds both at 0 and does.
        if (report) ++reporting;
        // The session may drop the last reference while this report is still out; the report
        // then frees the object when it is done with it.
        destroy = count == 0 && reporting == 0;
    }
    if (report) {
        factory->SessionEnd(this);
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        --reporting;
        destroy = refCount == 0 && reporting == 0;
    }
    // The lock is a member, so both blocks above have released it before the object goes.
    if (destroy) delete this;
    return count;
}

// Data arrives only through Write, so a read yields zero bytes and S_FALSE and leaves the buffer
// untouched.
HRESULT ComTransportEndPoint::Read(void*, ULONG cb, ULONG* pcbRead) {
    logger("ComTransportEndPoint::Read (%x) ref=%d, id=%lld, len=%d", comlog::Address(this), (int)GetRefCount(),
           (long long)id, (int)cb);
    if (pcbRead != nullptr) *pcbRead = 0;
    return S_FALSE;
}

HRESULT ComTransportEndPoint::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    logger("ComTransportEndPoint::Write (%x) ref=%d, id=%lld, len=%d", comlog::Address(this), (int)GetRefCount(),
           (long long)id, (int)cb);
    if (pcbWritten == nullptr) return E_POINTER;
    // Bytes announced but not given: nothing to copy from.
    if (pv == nullptr && cb > 0) {
        *pcbWritten = 0;
        return E_POINTER;
    }
    bool ready;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // While our own Advise is in flight the server may already write: its session exists.
        ready = peer != nullptr || connecting;
    }
    if (!ready) {
        logger("ComTransportEndPoint::Write (%x) cannot write to parent when handshake is not complete",
               comlog::Address(this));
        *pcbWritten = 0;
        return STG_E_CANTSAVE;
    }
    if (!factory->SessionData(this, static_cast<const unsigned char*>(pv), cb)) {
        logger("ComTransportEndPoint::Write (%x) cannot write to parent", comlog::Address(this));
        *pcbWritten = 0;
        return STG_E_CANTSAVE;
    }
    *pcbWritten = cb;
    // With every reference to the container dropped: a receiver behind its sender holds the
    // Write here, and so the sender's next one, until its host took what is queued.
    ComTransport::ServeIncomingHold();
    return S_OK;
}

HRESULT ComTransportEndPoint::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    logger("ComTransportEndPoint::EnumConnectionPoints (%x) ref=%d", comlog::Address(this), (int)GetRefCount());
    if (ppEnum != nullptr) *ppEnum = nullptr;
    return E_UNEXPECTED;
}

HRESULT ComTransportEndPoint::EnumConnections(IEnumConnections** ppEnum) {
    logger("ComTransportEndPoint::EnumConnections (%x), ref=%d", comlog::Address(this), (int)GetRefCount());
    if (ppEnum != nullptr) *ppEnum = nullptr;
    return E_UNEXPECTED;
}

// The endpoint is its own connection point, so success hands out one more reference to this same
// object.
HRESULT ComTransportEndPoint::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (comlog::Enabled(logger)) {
        logger("ComTransportEndPoint::FindConnectionPoint (%x), ref=%d, id=%lld, reqguid=\"%s\", supported-guid=\"%s\"",
               comlog::Address(this), (int)GetRefCount(), (long long)id, comlog::GuidText(riid).c_str(),
               comlog::GuidText(GUID_CONNECTION_POINT_REVERSE_STREAM.GetGUID()).c_str());
    }
    if (ppCP == nullptr) return E_POINTER;
    if (orucore::utility::Guid(riid) != GUID_CONNECTION_POINT_REVERSE_STREAM) return CONNECT_E_NOCONNECTION;
    *ppCP = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

HRESULT ComTransportEndPoint::GetConnectionInterface(IID* pIID) {
    logger("ComTransportEndPoint::GetConnectionInterface (%x), ref=%d, id=%lld", comlog::Address(this),
           (int)GetRefCount(), (long long)id);
    if (pIID == nullptr) return E_POINTER;
    *pIID = IID_ISequentialStream;
    return S_OK;
}

HRESULT ComTransportEndPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    logger("ComTransportEndPoint::GetConnectionPointContainer (%x), ref=%d, id=%lld", comlog::Address(this),
           (int)GetRefCount(), (long long)id);
    if (ppCPC == nullptr) return E_POINTER;
    *ppCPC = static_cast<IConnectionPointContainer*>(this);
    AddRef();
    return S_OK;
}

HRESULT ComTransportEndPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    logger("ComTransportEndPoint::Advise (%x), ref=%d, id=%lld", comlog::Address(this), (int)GetRefCount(),
           (long long)id);
    if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
    ISequentialStream* stream = nullptr;
    const HRESULT hr = pUnkSink->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream));
    if (FAILED(hr) || stream == nullptr) {
        logger("ComTransportEndPoint::Advise: failed to get IID_ISequentialStream interface");
        return CONNECT_E_CANNOTCONNECT;
    }
    if (IsRefusedLocalSink(stream)) {
        logger("ComTransportEndPoint::Advise (%x): failure, the sink %x is an endpoint of this process",
               comlog::Address(this), comlog::Address(stream));
        stream->Release();
        return CONNECT_E_ADVISELIMIT;
    }
    bool accepted;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // One Advise at a time: a second one must neither replace the peer nor end the first
        // one's protection of Send and Unadvise.
        accepted = peer == nullptr && !advising;
        if (accepted) {
            advising = true;
            peer = stream;
            *pdwCookie = kAdviseCookie;
        } else {
            logger("ComTransportEndPoint::Advise: failure, due to already have a peer");
        }
    }
    bool created = false;
    bool releaseSink = !accepted;
    if (accepted) {
        created = factory->SessionCreate(this);
        if (!created) {
            logger("ComTransportEndPoint::Advise (%x): could not create the server session", comlog::Address(this));
        }
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // A session built and destroyed while refusing has disconnected us, releasing the
        // stored peer already; only a peer still in place is ours to release.
        if (!created && peer == stream) {
            peer = nullptr;
            releaseSink = true;
        }
        advising = false;
        adviseDone.notify_all();
    }
    if (created) return S_OK;
    if (releaseSink) stream->Release();
    return CONNECT_E_ADVISELIMIT;
}

bool ComTransportEndPoint::IsRefusedLocalSink(ISequentialStream* sink) {
    // A reference that came home is the object itself, never a proxy; the caller's reference
    // keeps one of our endpoints from going meanwhile.
    if (!LiveEndPoints::Instance().Contains(sink)) return false;
    ComTransportEndPoint* local = static_cast<ComTransportEndPoint*>(sink);
    boost::lock_guard<boost::recursive_mutex> hold(local->lock);
    return !local->connecting;
}

// Needs the cookie from Advise, a peer in place and no Advise in progress. Once the peer is moved
// aside, later Sends fail and a repeated Unadvise returns E_POINTER.
HRESULT ComTransportEndPoint::Unadvise(DWORD dwCookie) {
    logger("ComTransportEndPoint::Unadvise (%x), ref=%d, id=%lld", comlog::Address(this), (int)GetRefCount(),
           (long long)id);
    bool accepted;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        accepted = pendingPeer == nullptr && peer != nullptr && dwCookie == kAdviseCookie && !advising;
        if (accepted) {
            // Kept until Disconnect: a Send on another thread may be writing into it right now.
            pendingPeer = peer;
            peer = nullptr;
        }
    }
    if (!accepted) return E_POINTER;
    factory->SessionEnd(this);
    return S_OK;
}

// First client step: gets the server's class factory, creates an object and asks it for a stream.
// CLSCTX_LOCAL_SERVER requests a server in its own process on this machine. The stream goes to
// pendingPeer rather than peer, so Send keeps failing until the server has accepted our stream.
bool ComTransportEndPoint::PullInterfaceFromPeer(const orucore::utility::Guid& service) {
    IClassFactory* classFactory = nullptr;
    HRESULT hr = CoGetClassObject(service.GetGUID(), CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&classFactory));
    if (FAILED(hr) || classFactory == nullptr) {
        logger("ComTransportEndPoint::PullInterfaceFromPeer: failed to get IID_IClassFactory");
        return false;
    }
    IUnknown* unknown = nullptr;
    hr = classFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown));
    classFactory->Release();
    if (FAILED(hr) || unknown == nullptr) {
        logger("ComTransportEndPoint::PullInterfaceFromPeer: failed to get IID_IUnknown");
        return false;
    }
    ISequentialStream* stream = nullptr;
    hr = unknown->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream));
    unknown->Release();
    if (FAILED(hr) || stream == nullptr) {
        logger("ComTransportEndPoint::PullInterfaceFromPeer: failed to get IID_ISequentialStream");
        return false;
    }
    bool accepted;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // A stream already stored must not be overwritten, as its reference would be lost.
        accepted = peer == nullptr && pendingPeer == nullptr;
        if (accepted) {
            pendingPeer = stream;
        } else {
            logger("ComTransportEndPoint::PullInterfaceFromPeer: already have a peer, failing");
        }
    }
    if (!accepted) {
        stream->Release();
        return false;
    }
    logger("ComTransportEndPoint::PullInterfaceFromPeer: success, id=%lld", (long long)id);
    return true;
}

// Second client step: finds the server's connection point and gives it our stream through Advise.
// On failure the pulled stream stays in pendingPeer for Disconnect to release.
bool ComTransportEndPoint::PushInterfaceToPeer() {
    ISequentialStream* pending;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        pending = pendingPeer;
    }
    // Used without a reference of its own: only Disconnect releases it, and it never runs
    // beside the handshake (the session's COM lock).
    if (pending == nullptr) return false;
    IConnectionPointContainer* container = nullptr;
    HRESULT hr = pending->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(hr) || container == nullptr) {
        logger("ComTransportEndPoint::PushInterfaceToPeer: failed to get IID_IConnectionPointContainer");
        return false;
    }
    IConnectionPoint* point = nullptr;
    hr = container->FindConnectionPoint(GUID_CONNECTION_POINT_REVERSE_STREAM.GetGUID(), &point);
    container->Release();
    if (FAILED(hr) || point == nullptr) {
        logger("ComTransportEndPoint::PushInterfaceToPeer: failed to get GUID_CONNECTION_POINT_REVERSE_STREAM");
        return false;
    }
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // Set before Advise, since the server may write to us before that call returns. Write
        // would otherwise refuse those first messages, because peer is still null.
        connecting = true;
    }
    DWORD localCookie = 0;
    hr = point->Advise(Stream(), &localCookie);
    if (FAILED(hr)) {
        {
            boost::lock_guard<boost::recursive_mutex> hold(lock);
            connecting = false;
        }
        logger("ComTransportEndPoint::PushInterfaceToPeer: failed to get advise remote side of our interface");
        point->Release();
        return false;
    }
    {
        // These fields change under one hold of the lock, so Write finds either connecting or peer
        // set, with no gap between. The cookie and the point are kept for the Unadvise in
        // Disconnect.
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        connecting = false;
        cookie = localCookie;
        remoteConnectionPoint = point;
        peer = pendingPeer;
        pendingPeer = nullptr;
    }
    logger("ComTransportEndPoint::PushInterfaceToPeer: success, cookie=%d, id=%lld", (int)localCookie, (long long)id);
    return true;
}

bool ComTransportEndPoint::Connect(const orucore::utility::Guid& service) {
    return PullInterfaceFromPeer(service) && PushInterfaceToPeer();
}

bool ComTransportEndPoint::Send(const unsigned char* data, uint64_t length) {
    logger("ComTransportEndPoint::Send: id=%lld, len=%d", (long long)id, (int)length);
    ISequentialStream* target;
    {
        boost::unique_lock<boost::recursive_mutex> hold(lock);
        // A server session's first send can come while the Advise that made it still runs.
        while (advising) adviseDone.wait(hold);
        target = peer;
    }
    if (target == nullptr) {
        logger("ComTransportEndPoint::Send: fail, no peer");
        return false;
    }
    // One Write carries at most a 32-bit count.
    if (length > 0xFFFFFFFFull) return false;
    if (data == nullptr) {
        if (length > 0) return false;
        data = &kNoBytes;
    }
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        // A closing session ends the connection of the Write it finds here; one that stopped
        // us before it began is not made.
        if (sendingStopped) {
            logger("ComTransportEndPoint::Send: fail, sending has stopped");
            return false;
        }
        sending = target;
    }
    // Used without a reference of its own: only Disconnect releases it, and Disconnect never
    // overlaps a Send (the session's COM lock). Unadvise only moves it aside; StopSending, which
    // a close may run meanwhile, takes a reference of its own for the caller.
    ULONG written = 0;
    const HRESULT hr = target->Write(data, (ULONG)length, &written);
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        sending = nullptr;
    }
    if (FAILED(hr) || written != length) {
        logger("ComTransportEndPoint::Send: failed to send message, buflen=%d, numWritten=%d", (int)length,
               (int)written);
        return false;
    }
    return true;
}

ISequentialStream* ComTransportEndPoint::StopSending() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    sendingStopped = true;
    // Taken under the lock that Send clears it under: the Disconnect that follows the Send
    // cannot release it before the caller is done with it.
    if (sending != nullptr) sending->AddRef();
    return sending;
}

bool ComTransportEndPoint::SendMessage(MessageBuffer message) {
    if (!message) return false;
    return Send(message->data(), message->size());
}

// Sets the flag and takes the session's reference under one hold of the lock. With a gap between
// them, a Release from 2 to 1 would report an end although the reference left is not the
// session's.
void ComTransportEndPoint::AddParentRef() {
    logger("ComTransportEndPoint::AddParentRef: %x, id=%lld", comlog::Address(this), (long long)id);
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    parentRef = true;
    AddRef();
}

void ComTransportEndPoint::Disconnect(bool parentRelease) {
    logger("ComTransportEndPoint::Disconnect (%x), id=%lld, parentRelease=%d", comlog::Address(this), (long long)id,
           (int)parentRelease);
    ISequentialStream* oldPeer;
    ISequentialStream* oldPending;
    IConnectionPoint* oldPoint;
    DWORD oldCookie;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        if (parentRelease) parentRef = false;
        oldPeer = peer;
        oldPending = pendingPeer;
        oldPoint = remoteConnectionPoint;
        oldCookie = cookie;
        peer = nullptr;
        pendingPeer = nullptr;
        remoteConnectionPoint = nullptr;
    }
    factory->SessionEnd(this);
    if (oldPoint != nullptr) {
        // A server that is stopped or hung would hold the close, and with it a release of the
        // transporter, for as long as it stays so.
        ComCallDeadline deadline(oldPoint, kUnadviseWait);
        oldPoint->Unadvise(oldCookie);
        if (deadline.Passed())
            logger("ComTransportEndPoint::Disconnect (%x), id=%lld, no answer to the unadvise, connection ended",
                   comlog::Address(this), (long long)id);
        oldPoint->Release();
    }
    if (oldPeer != nullptr) oldPeer->Release();
    if (oldPending != nullptr) oldPending->Release();
    if (parentRelease) Release();
}

}  // namespace orutransport
