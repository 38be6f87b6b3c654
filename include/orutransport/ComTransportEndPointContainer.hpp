// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <cstdint>

namespace orutransport {

class ComTransportEndPoint;

// What an endpoint factory and its endpoints need of their owner: the COM transporter for the
// client factory, a COM server for a server factory. The factory holds its owner weakly, through
// a pointer made from the owner's own shared pointer, and calls these on the platform's threads
// (incoming COM calls) or on whatever thread releases or disconnects an endpoint. None of them
// may call back into the factory or the endpoint while holding a lock of its own.
class ORUTRANSPORT_API ComTransportEndPointContainer {
public:
    // The logger the factory copies once at its construction.
    virtual Logger GetLogger() = 0;
    // The session id of a new server endpoint, from the process-wide counter; 0 when the owner
    // can no longer make sessions.
    virtual uint64_t CreateSessionID() = 0;
    // A client advised on the endpoint, which holds its peer already: make the session that
    // carries it (it takes its reference with AddParentRef). False refuses the advise; the
    // endpoint may have been disconnected by then.
    virtual bool SessionCreate(ComTransportEndPoint* endpoint) = 0;
    // The remote side of the endpoint's session is gone. Repeats, and endpoints whose session
    // has gone already, are harmless.
    virtual void SessionEnd(ComTransportEndPoint* endpoint) = 0;
    // One whole message arrived on the endpoint. The bytes last only for the call: copy them.
    // False when no session of the endpoint exists or the copy failed.
    virtual bool SessionData(ComTransportEndPoint* endpoint, const unsigned char* bytes, uint32_t length) = 0;

protected:
    // Never deleted through this interface.
    ~ComTransportEndPointContainer() = default;
};

}  // namespace orutransport
