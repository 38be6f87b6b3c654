// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orucom/Interfaces.hpp>
#include <orucom/Types.hpp>

#include <orucore/Guid.hpp>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <cstdint>

namespace orutransport {

class ComTransportEndPointFactory;

// The id of the one connection point an endpoint offers; its sink interface is ISequentialStream.
ORUTRANSPORT_API extern const orucore::utility::Guid GUID_CONNECTION_POINT_REVERSE_STREAM;

// One end of a COM session: one object with one reference count behind three interfaces. Each
// end holds the other's stream as its peer; a message is exactly one Write into the peer, and
// the receiving end hands the bytes of each Write to its factory. The handshake (client side):
// the server's class object makes a server endpoint, the client takes its stream as pending
// peer, finds its connection point and advises its own endpoint there; the server endpoint keeps
// the sink as its peer and has its container build the server session.
//
// A session ends for the other side through the reference count: a Release that leaves exactly
// the session's own reference (parentRef set) reports SessionEnd. Made only by
// ComTransportEndPointFactory::CreateEndPoint; deletes itself when its count reaches 0.
//
// The lock is never held across a call into the other process or into the factory.
class ORUTRANSPORT_API ComTransportEndPoint final : public orucom::ISequentialStream,
                                             public orucom::IConnectionPointContainer,
                                             public orucom::IConnectionPoint {
public:
    // One reference, the creator's; registers with the factory (which it holds a reference on).
    ComTransportEndPoint(ComTransportEndPointFactory* factory, uint64_t id, bool parentRef);
    ComTransportEndPoint(const ComTransportEndPoint&) = delete;
    ComTransportEndPoint& operator=(const ComTransportEndPoint&) = delete;

    uint64_t GetID();
    // The current reference count, for checks and logs.
    uint32_t GetRefCount();

    // COM pool, under the session's COM lock: the client handshake, PullInterfaceFromPeer then
    // PushInterfaceToPeer. A failed step undoes nothing; Disconnect releases what is held.
    bool Connect(const orucore::utility::Guid& service);
    bool PullInterfaceFromPeer(const orucore::utility::Guid& service);
    bool PushInterfaceToPeer();
    // COM pool, under the session's COM lock (never beside Disconnect): one Write of the whole
    // buffer into the peer. Waits while an Advise on this endpoint runs. False without a peer,
    // for 2^32 bytes or more, and for a Write that failed or took fewer bytes.
    bool Send(const unsigned char* data, uint64_t length);
    bool SendMessage(MessageBuffer message);
    // The server session's constructor: the session takes its reference.
    void AddParentRef();
    // The closing session, under its COM lock and inside the apartment (parentRelease true, once
    // per session), and the destructor (false): detaches and releases the peer, the pending peer
    // and the remote connection point, and with parentRelease gives up the session's reference.
    // Reports SessionEnd in every case.
    void Disconnect(bool parentRelease);

    // COM methods: the platform's threads (calls from the other process) or this process.
    orucom::HRESULT QueryInterface(orucom::REFIID riid, void** ppvObject) override;
    orucom::ULONG AddRef() override;
    orucom::ULONG Release() override;
    // S_FALSE, always: data only arrives through Write.
    orucom::HRESULT Read(void* pv, orucom::ULONG cb, orucom::ULONG* pcbRead) override;
    // One incoming message, handed whole to the factory.
    orucom::HRESULT Write(const void* pv, orucom::ULONG cb, orucom::ULONG* pcbWritten) override;
    orucom::HRESULT EnumConnectionPoints(orucom::IEnumConnectionPoints** ppEnum) override;
    orucom::HRESULT FindConnectionPoint(orucom::REFIID riid, orucom::IConnectionPoint** ppCP) override;
    orucom::HRESULT GetConnectionInterface(orucom::IID* pIID) override;
    orucom::HRESULT GetConnectionPointContainer(orucom::IConnectionPointContainer** ppCPC) override;
    // The server's side of the handshake: keeps the sink's stream as peer and has the container
    // make the session. One Advise is accepted at a time, and only while there is no peer.
    orucom::HRESULT Advise(orucom::IUnknown* pUnkSink, orucom::DWORD* pdwCookie) override;
    // The client went: the peer moves to the pending peer (released by Disconnect), SessionEnd.
    orucom::HRESULT Unadvise(orucom::DWORD dwCookie) override;
    orucom::HRESULT EnumConnections(orucom::IEnumConnections** ppEnum) override;

    // The cookie every accepted Advise hands out, the only one Unadvise accepts.
    static constexpr orucom::DWORD kAdviseCookie = 0x0C0FFEE1u;

private:
    friend class ComTransport;

    // Only Release deletes: its last reference went.
    ~ComTransportEndPoint();

    // A closing session, on any thread, while its turn may be in Send: no Send writes from now
    // on, and the peer that a Send writes into right now is answered with a reference of the
    // caller's (null when none is), so that the caller can end that Write's connection.
    orucom::ISequentialStream* StopSending();

    orucom::ISequentialStream* Stream() { return this; }
    // A sink of this process may only be a client endpoint advising itself on us: any other
    // (a server endpoint, this one among them) would take our own writes back into us.
    static bool IsRefusedLocalSink(orucom::ISequentialStream* sink);

    uint32_t refCount;
    ComTransportEndPointFactory* const factory;
    bool parentRef;
    const Logger logger;
    const uint64_t id;
    boost::recursive_mutex lock;
    int reporting;          // Releases reporting SessionEnd right now; they free a dropped object
    boost::condition_variable_any adviseDone;  // notified under lock when advising clears
    bool advising;          // an accepted Advise is between storing its peer and its end
    bool connecting;        // our own Advise on the server is in flight: incoming writes welcome
    bool sendingStopped;    // StopSending ran: Send writes nothing any more
    orucom::ISequentialStream* sending;  // the peer a Send writes into right now
    orucom::ISequentialStream* peer;
    orucom::ISequentialStream* pendingPeer;
    orucom::IConnectionPoint* remoteConnectionPoint;
    orucom::DWORD cookie;
};

}  // namespace orutransport
