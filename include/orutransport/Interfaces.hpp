// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orucore/AsyncExecutor.hpp>
#include <orucore/Guid.hpp>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace orutransport {

using orucore::utility::Guid;

// Something listeners can be registered on: a session, a server or a transporter.
// Listeners of one event run in ascending id order; see ListenerManager.hpp.
class ORUTRANSPORT_API Listenable {
public:
    Listenable() = default;
    Listenable(const Listenable&) {}
    Listenable& operator=(const Listenable&) { return *this; }
    virtual ~Listenable();

    virtual Guid AddListenerOpen(const SessionListener& listener);
    virtual Guid AddListenerClose(const SessionListener& listener);
    virtual Guid AddListenerMessage(const MessageListener& listener);
    // Removes the id under every event. An unknown id does nothing.
    virtual void RemoveListener(const Guid& id) = 0;
    // Registers the listener for the event under *id when id is given, else under a new id,
    // and answers that id. The any must hold a SessionListener (open, close) or a
    // MessageListener (message); anything else is accepted and answers
    // TransportError_ListenerException when the event fires.
    virtual Guid AddListener(TransportEvent event, boost::any listener, Guid* id) = 0;
};

class Transporter;

// One session: whole messages in both directions, in order.
class ORUTRANSPORT_API Session : public Listenable {
public:
    Session() = default;
    Session(const Session&) = default;
    Session& operator=(const Session&) = default;

    virtual uint64_t GetID() = 0;
    // Sends a copy of length bytes at data. A null data with length > 0 answers
    // TransportError_NoSession.
    virtual TransportError SendMessageCopy(const unsigned char* data, uint64_t length) = 0;
    // Queues the buffer itself, not a copy; the caller must not change it afterwards.
    // An empty pointer answers TransportError_NoSession.
    virtual TransportError SendMessage(MessageBuffer message) = 0;
    virtual void Close() = 0;
    virtual bool IsClosed() = 0;
    virtual boost::shared_ptr<Transporter> GetTransporter() = 0;

    // Two handles of one session are equal.
    bool operator==(Session& other) { return GetID() == other.GetID(); }
    bool operator!=(Session& other) { return GetID() != other.GetID(); }
};

// Accepts sessions; its listeners hear every session it accepted.
class ORUTRANSPORT_API Server : public Listenable {
public:
    Server() = default;
    Server(const Server&) = default;
    Server& operator=(const Server&) = default;

    virtual void Close() = 0;
    virtual bool IsClosed() = 0;
    virtual uint64_t GetSessionCount() = 0;
    // The address under which clients reach the server.
    virtual std::string GetPortSpec() = 0;
};

// Owns sessions and servers; its listeners hear every session. Closes when the last shared
// pointer to it is released.
class ORUTRANSPORT_API Transporter : public Listenable {
public:
    Transporter() = default;
    Transporter(const Transporter&) = default;
    Transporter& operator=(const Transporter&) = default;

    // A null logger installs one that ignores everything. Sessions and servers made earlier
    // keep the logger they copied.
    virtual void SetLogger(Logger logger, ZelLogger zelLogger) = 0;
    virtual TransportError SessionSendMessageCopy(uint64_t id, const unsigned char* data, uint64_t length) = 0;
    virtual TransportError SessionSendMessage(uint64_t id, MessageBuffer message) = 0;
    virtual Guid SessionAddListener(uint64_t id, TransportEvent event, boost::any listener, Guid* listenerId) = 0;
    virtual void SessionRemoveListener(uint64_t id, const Guid& listenerId) = 0;
    virtual void SessionClose(uint64_t id) = 0;
    virtual uint64_t GetServerCount() = 0;
    virtual uint64_t GetSessionCount() = 0;
    // The executor on which listeners of incoming events run; empty once closed.
    virtual boost::shared_ptr<orucore::threads::AsyncExecutor> GetCallbackExecutor() = 0;
};

}  // namespace orutransport
