// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <boost/shared_ptr.hpp>

#include <cstdint>

class ZelConnectionEnv;
class ZelConnection;

// Base of every object of the connection layer: the environment it lives in and its id.
class ORUTRANSPORT_API ZelConnectionObject {
public:
    ZelConnectionEnv* GetEnv() const { return env; }
    uint32_t GetID() const { return id; }

protected:
    // Draws the id from the environment's counter; any thread.
    explicit ZelConnectionObject(ZelConnectionEnv* environment);
    // Copies both fields: the copy has the same id.
    ZelConnectionObject(const ZelConnectionObject& other) = default;
    ZelConnectionObject& operator=(const ZelConnectionObject& other) = default;
    ~ZelConnectionObject() = default;

    ZelConnectionEnv* env;  // not owned; outlives the object
    uint32_t id;            // never 0
};

// Base of the objects that own connections (listeners and connectors).
class ORUTRANSPORT_API ZelConnectionParent : public ZelConnectionObject {
public:
    ZelConnectionParent(const ZelConnectionParent& other) = default;
    ZelConnectionParent& operator=(const ZelConnectionParent& other) = default;

protected:
    explicit ZelConnectionParent(ZelConnectionEnv* environment);
    virtual ~ZelConnectionParent();

    // Called once by each connection of this parent when it closes, on the network thread.
    // The connection still owns itself during the call; the parent drops its own reference.
    virtual void Disconnect(ZelConnection* connection) = 0;

    // The end of an accept or a connect, shared by the listener and the connector: sets the
    // socket options, reads the names of both ends, asks the owner's handler (callHandler,
    // true keeps) and starts the connection. Kept only when the handler kept it and
    // stillWanted() holds before and after Start, for the handler or Start may close the
    // connection or this parent. Logs under the texts of Texts. Network thread. Defined in
    // ZelConnectionAdopt.hpp beside the two sources that use it.
    template <class Texts, class CallHandler, class StillWanted>
    static bool AdoptConnection(const boost::shared_ptr<ZelConnection>& connection, CallHandler callHandler,
                                StillWanted stillWanted);

    friend class ZelConnection;
};
