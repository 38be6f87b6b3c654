/*
 * Stands in for an object that lives in the peer process: a method packs its arguments into a byte
 * body, sends them through the shared Connection and waits there for the reply. A Pending on the
 * caller's stack carries what the reply needs to be matched and decoded, and brings back the
 * HRESULT's companions: out bytes, read data or an interface pointer. A table of live proxies,
 * filled by the constructor and emptied by the destructor, lets a bare interface pointer be
 * recognised as one of ours. The last Release hands the peer its references back before the proxy
 * goes.
 */
#include "Proxy.hpp"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace orucom {
namespace detail {

// A void* may only be cast back to the type it was made from, so the tag picks that interface
// first and the step up to IUnknown follows from there. A wrong tag gives a wrong pointer without
// any error.
IUnknown* AsUnknown(void* typed, uint8_t iface) {
    if (!typed) return nullptr;
    switch (iface) {
    case wire::kClassFactory:
        return static_cast<IClassFactory*>(typed);
    case wire::kStream:
        return static_cast<ISequentialStream*>(typed);
    case wire::kContainer:
        return static_cast<IConnectionPointContainer*>(typed);
    case wire::kPoint:
        return static_cast<IConnectionPoint*>(typed);
    default:
        return static_cast<IUnknown*>(typed);
    }
}

// The inverse of AsUnknown. The downcast is unchecked: the IUnknown must be the base of the very
// interface that iface names.
void* AsTyped(IUnknown* unknown, uint8_t iface) {
    if (!unknown) return nullptr;
    switch (iface) {
    case wire::kClassFactory:
        return static_cast<IClassFactory*>(unknown);
    case wire::kStream:
        return static_cast<ISequentialStream*>(unknown);
    case wire::kContainer:
        return static_cast<IConnectionPointContainer*>(unknown);
    case wire::kPoint:
        return static_cast<IConnectionPoint*>(unknown);
    default:
        return unknown;
    }
}

namespace {

// Every live proxy by the one interface pointer it hands out, so that a host's object is told
// apart from ours without asking its class for type information, which it may not have.
struct LiveProxies {
    std::mutex mutex;
    std::unordered_map<const IUnknown*, Proxy*> byInterface;

    static LiveProxies& Instance() {
        static LiveProxies* proxies = new LiveProxies;  // used until the last proxy goes
        return *proxies;
    }
};

}  // namespace

// The table key comes from iface_, so iface_ has to be set before Interface() runs and must give
// the same pointer again in the destructor.
Proxy::Proxy(std::shared_ptr<Connection> connection, uint64_t id, uint8_t iface)
    : connection_(std::move(connection)), id_(id), iface_(iface) {
    LiveProxies& live = LiveProxies::Instance();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.byInterface.emplace(Interface(), this);
}

Proxy::~Proxy() {
    LiveProxies& live = LiveProxies::Instance();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.byInterface.erase(Interface());
}

// Each interface base has its own address inside the proxy, so one fixed choice per iface_ keeps
// the pointer handed out equal to the table key. Values without a case use the ISequentialStream
// base.
IUnknown* Proxy::Interface() {
    switch (iface_) {
    case wire::kClassFactory:
        return static_cast<IClassFactory*>(this);
    case wire::kContainer:
        return static_cast<IConnectionPointContainer*>(this);
    case wire::kPoint:
        return static_cast<IConnectionPoint*>(this);
    default:
        return static_cast<ISequentialStream*>(this);
    }
}

// Compares the address only and never dereferences p, so a foreign object is fine here and gives
// null. No reference is added: the caller's own must keep the proxy alive.
Proxy* Proxy::From(IUnknown* p) {
    if (!p) return nullptr;
    LiveProxies& live = LiveProxies::Instance();
    std::lock_guard<std::mutex> lock(live.mutex);
    const auto it = live.byInterface.find(p);
    return it == live.byInterface.end() ? nullptr : it->second;
}

ULONG Proxy::AddRef() { return ++refs_; }

ULONG Proxy::Release() {
    uint64_t remote;
    {
        // Under the connection's mutex, so that a reference arriving for this id either finds
        // the proxy still counted or no proxy at all.
        std::lock_guard<std::mutex> lock(connection_->mutex_);
        const ULONG left = --refs_;
        if (left > 0) return left;
        connection_->proxies_.erase(id_);
        remote = remoteRefs_;
        remoteRefs_ = 0;
    }
    // One frame returns the whole count: with remoteRefs_ at 3, the peer gets a single release of
    // 3. It goes out after mutex_ is unlocked, and before the idle check that may end the
    // connection.
    if (remote > 0) connection_->SendRelease(id_, remote);
    connection_->CloseIfIdle();
    delete this;
    return 0;
}

// The call id stays zero because Invoke fills it in. length must match the bytes that follow the
// header, be they body or Write's data.
wire::Header Proxy::CallHeader(uint8_t method, uint32_t length, uint8_t flags) const {
    return wire::Header{wire::kCall, iface_, method, flags, 0, id_, 0, length};
}

HRESULT Proxy::Simple(uint8_t method, const void* body, uint32_t length, Connection::Pending& pending, uint8_t flags) {
    pending.iface = iface_;
    pending.method = method;
    return connection_->Invoke(CallHeader(method, length, flags), body, length, nullptr, 0, pending);
}

// The result arrives with one reference, which passes to the caller without an AddRef. A failing
// reply that still brought a pointer has it released here, and *out is left alone, so callers null
// it first.
HRESULT Proxy::WithResult(uint8_t method, const void* body, uint32_t length, uint8_t resultIface, void** out) {
    Connection::Pending pending;
    pending.resultIface = resultIface;
    const HRESULT hr = Simple(method, body, length, pending);
    if (SUCCEEDED(hr)) {
        *out = AsTyped(pending.result, resultIface);
    } else if (pending.result) {
        pending.result->Release();
    }
    return hr;
}

HRESULT Proxy::QueryInterface(REFIID riid, void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    uint8_t iface;
    // Only the five interfaces cross; the peer's object could offer no other through us.
    if (!wire::IfaceOf(riid, iface)) return E_NOINTERFACE;
    return WithResult(wire::kQueryInterface, &riid, sizeof riid, iface, ppvObject);
}

HRESULT Proxy::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) {
    if (!ppvObject) return E_POINTER;
    *ppvObject = nullptr;
    uint8_t iface;
    if (!wire::IfaceOf(riid, iface)) return E_NOINTERFACE;
    // The outer object's reference comes first, then the IID, copied bytewise with no padding
    // between. WithResult does not fit here, since its Pending has no lentId for the lent outer
    // object.
    unsigned char body[sizeof(wire::ItfRef) + sizeof(GUID)];
    wire::ItfRef outer;
    Connection::Pending pending;
    pending.resultIface = iface;
    if (!connection_->MarshalIn(pUnkOuter, outer, pending.lentId)) return RPC_E_DISCONNECTED;
    std::memcpy(body, &outer, sizeof outer);
    std::memcpy(body + sizeof outer, &riid, sizeof riid);
    const HRESULT hr = Simple(wire::kCreateInstance, body, sizeof body, pending);
    if (SUCCEEDED(hr)) {
        *ppvObject = AsTyped(pending.result, iface);
    } else if (pending.result) {
        pending.result->Release();
    }
    return hr;
}

HRESULT Proxy::LockServer(BOOL fLock) {
    Connection::Pending pending;
    return Simple(wire::kLockServer, &fLock, sizeof fLock, pending);
}

HRESULT Proxy::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb > 0) return E_POINTER;
    Connection::Pending pending;
    pending.readCapacity = cb;
    const HRESULT hr = Simple(wire::kRead, &cb, sizeof cb, pending, pcbRead ? wire::kFlagOutGiven : 0);
    // Data is copied even when hr is a failure. The count is what arrived: with cb 100 and 40
    // bytes received, *pcbRead becomes 40. The copy relies on the reply never exceeding
    // readCapacity.
    if (!pending.readData.empty()) std::memcpy(pv, pending.readData.data(), pending.readData.size());
    if (pcbRead) *pcbRead = static_cast<ULONG>(pending.readData.size());
    return hr;
}

HRESULT Proxy::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb > 0) return E_POINTER;
    Connection::Pending pending;
    pending.iface = iface_;
    pending.method = wire::kWrite;
    // The caller's bytes go to the socket as they are, after the header.
    const HRESULT hr = connection_->Invoke(CallHeader(wire::kWrite, cb, pcbWritten ? wire::kFlagOutGiven : 0),
                                           nullptr, 0, pv, cb, pending);
    // A failing HRESULT from the peer still delivers its count; after a disconnect the 0 set on
    // entry stands.
    if (pcbWritten && hr != RPC_E_DISCONNECTED) std::memcpy(pcbWritten, pending.out, sizeof *pcbWritten);
    return hr;
}

HRESULT Proxy::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    Connection::Pending pending;
    // Only the HRESULT comes back, with a flag telling the peer whether an out pointer was given;
    // *ppEnum stays null.
    return Simple(wire::kEnumConnectionPoints, nullptr, 0, pending, ppEnum ? wire::kFlagOutGiven : 0);
}

HRESULT Proxy::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    void* out = nullptr;
    const HRESULT hr = WithResult(wire::kFindConnectionPoint, &riid, sizeof riid, wire::kPoint, &out);
    *ppCP = static_cast<IConnectionPoint*>(out);
    return hr;
}

HRESULT Proxy::GetConnectionInterface(IID* pIID) {
    if (!pIID) return E_POINTER;
    Connection::Pending pending;
    const HRESULT hr = Simple(wire::kGetConnectionInterface, nullptr, 0, pending);
    // An IID takes 16 of the 24 bytes in out; *pIID is untouched on failure.
    if (SUCCEEDED(hr)) std::memcpy(pIID, pending.out, sizeof *pIID);
    return hr;
}

HRESULT Proxy::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC) return E_POINTER;
    *ppCPC = nullptr;
    void* out = nullptr;
    const HRESULT hr = WithResult(wire::kGetConnectionPointContainer, nullptr, 0, wire::kContainer, &out);
    *ppCPC = static_cast<IConnectionPointContainer*>(out);
    return hr;
}

HRESULT Proxy::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (!pdwCookie) return E_POINTER;
    Connection::Pending pending;
    wire::ItfRef sink;
    // The sink is lent for the call, and lentId records its export so that the connection can take
    // it back afterwards.
    if (!connection_->MarshalIn(pUnkSink, sink, pending.lentId)) return RPC_E_DISCONNECTED;
    const HRESULT hr = Simple(wire::kAdvise, &sink, sizeof sink, pending);
    if (hr != RPC_E_DISCONNECTED) std::memcpy(pdwCookie, pending.out, sizeof *pdwCookie);
    return hr;
}

HRESULT Proxy::Unadvise(DWORD dwCookie) {
    Connection::Pending pending;
    // The cookie is the peer object's own number from Advise, passed on untranslated.
    return Simple(wire::kUnadvise, &dwCookie, sizeof dwCookie, pending);
}

HRESULT Proxy::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum) *ppEnum = nullptr;
    Connection::Pending pending;
    return Simple(wire::kEnumConnections, nullptr, 0, pending, ppEnum ? wire::kFlagOutGiven : 0);
}

}  // namespace detail
}  // namespace orucom
