#pragma once

#include "Connection.hpp"

#include <orucom/Interfaces.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace orucom {
namespace detail {

// The typed interface pointer of an object as its IUnknown, and back.
IUnknown* AsUnknown(void* typed, uint8_t iface);
void* AsTyped(IUnknown* unknown, uint8_t iface);

// Stands for one object that the peer exported to a connection, through one of the five
// interfaces. Its count is its own: AddRef and Release stay in this process, and when the count
// reaches 0 every remote reference that the proxy was handed goes back in one release frame.
// Calls block until the peer answers; they fail with RPC_E_DISCONNECTED once the connection ended.
class Proxy final : public IClassFactory,
                    public ISequentialStream,
                    public IConnectionPointContainer,
                    public IConnectionPoint {
public:
    Proxy(std::shared_ptr<Connection> connection, uint64_t id, uint8_t iface);

    // The proxy as a pointer of its interface, seen as IUnknown.
    IUnknown* Interface();
    // The proxy behind p, or null when p is an object of this process (of any class: none is
    // asked for its type).
    static Proxy* From(IUnknown* p);
    // Ends the connection it travels on (CoDisconnectProxy).
    void Disconnect() { connection_->Disconnect(); }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override;
    HRESULT LockServer(BOOL fLock) override;

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    HRESULT GetConnectionInterface(IID* pIID) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT Unadvise(DWORD dwCookie) override;
    HRESULT EnumConnections(IEnumConnections** ppEnum) override;

private:
    friend class Connection;
    ~Proxy();

    wire::Header CallHeader(uint8_t method, uint32_t length, uint8_t flags = 0) const;
    HRESULT Simple(uint8_t method, const void* body, uint32_t length, Connection::Pending& pending,
                   uint8_t flags = 0);
    HRESULT WithResult(uint8_t method, const void* body, uint32_t length, uint8_t resultIface, void** out);

    const std::shared_ptr<Connection> connection_;
    const uint64_t id_;
    const uint8_t iface_;
    std::atomic<ULONG> refs_{1};
    // Guarded by the connection's mutex.
    uint64_t remoteRefs_ = 1;
};

}  // namespace detail
}  // namespace orucom
