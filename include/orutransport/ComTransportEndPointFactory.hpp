// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/ComTransportEndPointContainer.hpp>
#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orucom/Interfaces.hpp>
#include <orucom/Types.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace orutransport {

class ComTransportEndPoint;

// The class factory of the COM transport: makes endpoints, lists the live ones and connects
// them to their owner (the container). A transporter has one for its client endpoints; a server
// has one, published as its class object. It lives while its creator, its endpoints or the
// component-object layer hold references, and forgets its container at ContainerRelease: later
// calls find no container and are refused. Deletes itself when its count reaches 0.
//
// The lock is never held across a call into the container, an endpoint or the platform.
class ORUTRANSPORT_API ComTransportEndPointFactory final : public orucom::IClassFactory {
public:
    // One reference, the creator's; the container is held weakly.
    explicit ComTransportEndPointFactory(boost::shared_ptr<ComTransportEndPointContainer> container);
    ComTransportEndPointFactory(const ComTransportEndPointFactory&) = delete;
    ComTransportEndPointFactory& operator=(const ComTransportEndPointFactory&) = delete;

    orucom::HRESULT QueryInterface(orucom::REFIID riid, void** ppvObject) override;
    orucom::ULONG AddRef() override;
    orucom::ULONG Release() override;
    // A client process asks for a server endpoint (IID_IUnknown or IID_ISequentialStream); the
    // caller's reference is the endpoint's only one.
    orucom::HRESULT CreateInstance(orucom::IUnknown* pUnkOuter, orucom::REFIID riid, void** ppvObject) override;
    // E_FAIL, always.
    orucom::HRESULT LockServer(orucom::BOOL fLock) override;

    // A new endpoint with one reference, owned by the caller.
    ComTransportEndPoint* CreateEndPoint(uint64_t id, bool parentRef);
    // The endpoint's constructor and destructor: list it and hold the factory, or the reverse.
    void EndPointAddRef(ComTransportEndPoint* endpoint);
    void EndPointRelease(ComTransportEndPoint* endpoint);
    // Forwarded to the container, which a strong pointer keeps alive for the call; false, or
    // nothing, without one.
    bool SessionCreate(ComTransportEndPoint* endpoint);
    void SessionEnd(ComTransportEndPoint* endpoint);
    bool SessionData(ComTransportEndPoint* endpoint, const unsigned char* bytes, uint32_t length);
    // The creator closes: forget the container and give up the creator's reference.
    void ContainerRelease();
    boost::shared_ptr<ComTransportEndPointContainer> GetContainer();
    size_t GetEndPointCount();
    uint32_t GetRefCount();

    // The logger each new endpoint copies. A null logger stores GenericTransporter::nullLogger.
    Logger GetLogger();
    void SetLogger(Logger logger);

private:
    // Only Release deletes: its last reference went.
    ~ComTransportEndPointFactory();

    std::atomic<LoggerStorage> logger;
    uint32_t refCount;
    boost::weak_ptr<ComTransportEndPointContainer> container;
    // The live endpoints; only the count is read. A set, so that the release of each of many
    // endpoints (a client connection with thousands of them ending) costs constant time.
    std::unordered_set<ComTransportEndPoint*> endpoints;
    boost::recursive_mutex lock;
};

}  // namespace orutransport
