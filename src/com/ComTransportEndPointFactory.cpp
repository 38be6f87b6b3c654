#include <orutransport/ComTransportEndPointFactory.hpp>

#include <orutransport/ComTransportEndPoint.hpp>
#include <orutransport/GenericTransporter.hpp>

#include "ComLog.hpp"

#include <orucom/Runtime.hpp>

#include <boost/thread/locks.hpp>

namespace orutransport {

using namespace orucom;

namespace {

// Replaces null with a logger that can be called, so the users of GetLogger need no null check.
Logger Usable(Logger logger) { return logger != nullptr ? logger : &GenericTransporter::nullLogger; }

}  // namespace

// The initial count of 1 belongs to the transporter and is given back in ContainerRelease. The
// owner is stored as a weak link, since a strong one would keep the transporter alive through its
// own factory.
ComTransportEndPointFactory::ComTransportEndPointFactory(boost::shared_ptr<ComTransportEndPointContainer> owner)
    : logger(Usable(owner ? owner->GetLogger() : nullptr)), refCount(1), container(owner) {
    const Logger log = GetLogger();
    log("ComTransportEndPointFactory::ctor (%x) ref=%d", comlog::Address(this), (int)GetRefCount());
    if (comlog::Enabled(log)) {
        log("ComTransportEndPointFactory::ctor (%x) unknown=\"%s\", factory=\"%s\", transport=\"%s\"",
            comlog::Address(this), comlog::GuidText(IID_IUnknown).c_str(), comlog::GuidText(IID_IClassFactory).c_str(),
            comlog::GuidText(IID_ISequentialStream).c_str());
    }
}

ComTransportEndPointFactory::~ComTransportEndPointFactory() {
    GetLogger()("ComTransportEndPointFactory::dtor (%x) ref=%d, endpoints=%d", comlog::Address(this), (int)refCount,
                (int)endpoints.size());
}

Logger ComTransportEndPointFactory::GetLogger() { return logger.load(std::memory_order_acquire); }

// Endpoints that exist already keep the logger they copied when they were built.
void ComTransportEndPointFactory::SetLogger(Logger newLogger) {
    logger.store(Usable(newLogger), std::memory_order_release);
}

HRESULT ComTransportEndPointFactory::QueryInterface(REFIID riid, void** ppvObject) {
    const Logger log = GetLogger();
    if (comlog::Enabled(log)) {
        log("ComTransportEndPointFactory::QueryInterface (%x) ref=%d, service=\"%s\", endpoints=%d",
            comlog::Address(this), (int)GetRefCount(), comlog::GuidText(riid).c_str(), (int)GetEndPointCount());
    }
    if (ppvObject == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        log("ComTransportEndPointFactory::QueryInterface (%x): success: found it", comlog::Address(this));
        *ppvObject = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    log("ComTransportEndPointFactory::QueryInterface (%x): error: dont know interface", comlog::Address(this));
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG ComTransportEndPointFactory::AddRef() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    const ULONG count = ++refCount;
    GetLogger()("ComTransportEndPointFactory::AddRef (%x) ref=%d, endpoints=%d", comlog::Address(this), (int)count,
                (int)endpoints.size());
    return count;
}

// Logging happens under the lock, because once it is released another thread's Release may destroy
// the factory. The lock must be free again before the delete, being a member itself.
ULONG ComTransportEndPointFactory::Release() {
    ULONG count;
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        count = --refCount;
        GetLogger()("ComTransportEndPointFactory::Release (%x) ref=%d, endpoints=%d", comlog::Address(this), (int)count,
                    (int)endpoints.size());
    }
    if (count == 0) delete this;
    return count;
}

// Creates an endpoint for a remote client, but no session yet; that comes with the client's
// Advise. Aggregation and interfaces other than the two streams' identities, IUnknown and
// ISequentialStream, are refused before an id is used up.
HRESULT ComTransportEndPointFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
    const Logger log = GetLogger();
    if (comlog::Enabled(log)) {
        log("ComTransportEndPointFactory::CreateInstance (%x), service=\"%s\"", comlog::Address(this),
            comlog::GuidText(riid).c_str());
    }
    if (ppvObject == nullptr) return E_POINTER;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    if (riid != IID_IUnknown && riid != IID_ISequentialStream) return E_NOINTERFACE;
    uint64_t id;
    {
        // Marks this thread as being inside an incoming call, which ComTransport::IsOwnThread
        // checks. It is declared before the owner so that it is destroyed after it, and still
        // stands if the owner reference released here is the last one.
        IncomingComCall incoming;
        boost::shared_ptr<ComTransportEndPointContainer> owner = GetContainer();
        if (!owner) {
            log("ComTransportEndPointFactory::CreateInstance (%x): parent container already gone", comlog::Address(this));
            return E_NOINTERFACE;
        }
        log("ComTransportEndPointFactory::CreateInstance (%x): creating child instance...", comlog::Address(this));
        id = owner->CreateSessionID();
    }
    // The count is 1 after creation, 2 after a successful QueryInterface and 1 again after our
    // Release. If the query fails, the same Release takes it to 0 and frees the endpoint. With
    // parentRef false, falling to 1 reports no end.
    ComTransportEndPoint* endpoint = CreateEndPoint(id, false);
    const HRESULT hr = endpoint->QueryInterface(riid, ppvObject);
    // The caller's reference is the only one left.
    endpoint->Release();
    if (FAILED(hr)) {
        log("ComTransportEndPointFactory::CreateInstance (%x): failed to query child instance!", comlog::Address(this));
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

// Locks are refused, so the factory lives by its reference count alone.
HRESULT ComTransportEndPointFactory::LockServer(BOOL) {
    GetLogger()("ComTransportEndPointFactory::LockServer (%x)", comlog::Address(this));
    return E_FAIL;
}

// The caller owns the reference the endpoint is born with. The constructor has already registered
// it, so the logged count includes it.
ComTransportEndPoint* ComTransportEndPointFactory::CreateEndPoint(uint64_t id, bool parentRef) {
    ComTransportEndPoint* endpoint = new ComTransportEndPoint(this, id, parentRef);
    GetLogger()("ComTransportEndPointFactory::CreateEndPoint (%x): created new endpoint %x, id=%lld, endpoints=%d",
                comlog::Address(this), comlog::Address(endpoint), (long long)id, (int)GetEndPointCount());
    return endpoint;
}

void ComTransportEndPointFactory::EndPointAddRef(ComTransportEndPoint* endpoint) {
    const Logger log = GetLogger();
    const long long id = (long long)endpoint->GetID();
    log("ComTransportEndPointFactory::EndPointAddRef (%x): adding endpoint %x, id=%lld, endpoints=%d",
        comlog::Address(this), comlog::Address(endpoint), id, (int)GetEndPointCount());
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        endpoints.insert(endpoint);
    }
    log("ComTransportEndPointFactory::EndPointAddRef (%x): added new endpoint %x, id=%lld, endpoints=%d",
        comlog::Address(this), comlog::Address(endpoint), id, (int)GetEndPointCount());
    AddRef();
}

void ComTransportEndPointFactory::EndPointRelease(ComTransportEndPoint* endpoint) {
    const Logger log = GetLogger();
    const long long id = (long long)endpoint->GetID();
    log("ComTransportEndPointFactory::EndPointRelease (%x): removing endpoint %x, id=%lld, endpoints=%d",
        comlog::Address(this), comlog::Address(endpoint), id, (int)GetEndPointCount());
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        endpoints.erase(endpoint);
    }
    log("ComTransportEndPointFactory::EndPointRelease (%x): done removing endpoint %x, id=%lld, endpoints=%d",
        comlog::Address(this), comlog::Address(endpoint), id, (int)GetEndPointCount());
    // May destroy the factory: nothing touches it afterwards.
    Release();
}

// False, either from the transporter or because it is gone, makes Advise drop the client's stream
// and refuse.
bool ComTransportEndPointFactory::SessionCreate(ComTransportEndPoint* endpoint) {
    IncomingComCall incoming;
    boost::shared_ptr<ComTransportEndPointContainer> owner = GetContainer();
    GetLogger()("ComTransportEndPointFactory::SessionCreate (%x): creating session, id=%lld, container=%x",
                comlog::Address(this), (long long)endpoint->GetID(), comlog::Address(owner.get()));
    return owner && owner->SessionCreate(endpoint);
}

// With the transporter gone there is no session left to tell, so the report is dropped. Endpoints
// can therefore still disconnect after the close.
void ComTransportEndPointFactory::SessionEnd(ComTransportEndPoint* endpoint) {
    IncomingComCall incoming;
    boost::shared_ptr<ComTransportEndPointContainer> owner = GetContainer();
    GetLogger()("ComTransportEndPointFactory::SessionEnd (%x): ending session, id=%lld, container=%x",
                comlog::Address(this), (long long)endpoint->GetID(), comlog::Address(owner.get()));
    if (owner) owner->SessionEnd(endpoint);
}

// The owner reference keeps the transporter alive until the data is handed over. False makes the
// endpoint's Write answer STG_E_CANTSAVE.
bool ComTransportEndPointFactory::SessionData(ComTransportEndPoint* endpoint, const unsigned char* bytes,
                                              uint32_t length) {
    IncomingComCall incoming;
    boost::shared_ptr<ComTransportEndPointContainer> owner = GetContainer();
    GetLogger()("ComTransportEndPointFactory::SessionData (%x): writing to session, id=%lld, container=%x, buflen=%d",
                comlog::Address(this), (long long)endpoint->GetID(), comlog::Address(owner.get()), (int)length);
    return owner && owner->SessionData(endpoint, bytes, length);
}

// Must be called once, as it gives back the constructor's reference; a second call would take one
// that belongs to somebody else. ComTransport::Close ensures this by clearing its pointer first.
// The link is cut before the Release, which may destroy the factory.
void ComTransportEndPointFactory::ContainerRelease() {
    {
        boost::lock_guard<boost::recursive_mutex> hold(lock);
        container.reset();
    }
    Release();
}

// The result is empty after ContainerRelease or once the transporter has expired, so callers must
// test it. The lock is needed because reset and lock on the same weak pointer may come from
// different threads.
boost::shared_ptr<ComTransportEndPointContainer> ComTransportEndPointFactory::GetContainer() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    return container.lock();
}

size_t ComTransportEndPointFactory::GetEndPointCount() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    return endpoints.size();
}

uint32_t ComTransportEndPointFactory::GetRefCount() {
    boost::lock_guard<boost::recursive_mutex> hold(lock);
    return refCount;
}

}  // namespace orutransport
