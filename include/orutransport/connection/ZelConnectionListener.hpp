// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <orutransport/connection/ZelConnectionObject.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>
#include <string>

class ZelConnection;
class ZelConnectionFactory;
class ZelConnectionListener;

// Asked on the network thread about each accepted connection (socket options set, names
// known, not yet started): non-zero keeps it, zero rejects it; a throw counts as zero. It
// may install the connection's callbacks, and may close the connection or the listener.
// Called once with a null connection when the listener goes idle (result ignored). Never
// called after Close. The listener owns the connection; the pointer is not to be kept
// beyond the connection's close handler.
typedef boost::function<int(ZelConnectionListener*, ZelConnection*)> ZelAcceptHandler;

// Listens on one TCP port and accepts one connection at a time for as long as it lives,
// holding the kept ones until they close. Constructed on the thread that calls CreateListener
// (which binds the port); afterwards network thread only.
class ORUTRANSPORT_API ZelConnectionListener : public ZelConnectionParent {
public:
    enum State { State_Created = 1, State_Accepting = 2, State_Idle = 3, State_Closed = 4 };

    // Binds 127.0.0.1 (localOnly) or 0.0.0.0 at port (0: the system's choice) and listens;
    // throws when it cannot.
    ZelConnectionListener(ZelConnectionEnv* environment, bool localOnly, uint16_t listenPort,
                          ZelConnectionFactory* connectionFactory, const ZelAcceptHandler& handler);
    virtual ~ZelConnectionListener();

    // Closes the acceptor, the pending connection and every child (in acceptance order).
    // Network thread; idempotent.
    virtual void Close();

    // Stops accepting for good: closes the acceptor and the pending connection, keeps the
    // children, and asks the environment to remove this listener once the last child has
    // closed. No idle notice. Network thread.
    void Retire();

    // "address:port" listened on; any thread.
    const char* GetAcceptName() const;
    // The port actually bound; any thread.
    uint16_t GetPort() const { return port; }
    // Connections accepted, kept and started. Network thread.
    uint64_t GetCount() const { return count; }

    // How long the listener waits before the next accept when accepting failed for lack of
    // descriptors or memory.
    static const int kResourceWaitMs = 100;

protected:
    virtual void Disconnect(ZelConnection* connection) override;
    // Starts the first accept; true when one is in progress. Network thread, by the environment.
    virtual bool Init(boost::shared_ptr<ZelConnectionListener>& ptr);

    friend class ZelConnectionEnv;

private:
    static void StaticAcceptHandler(const boost::system::error_code& ec, boost::shared_ptr<ZelConnectionListener> listener);
    static void StaticResumeHandler(const boost::system::error_code& ec, boost::shared_ptr<ZelConnectionListener> listener);
    bool StartAccept();
    bool FinishAccept(const boost::system::error_code& ec);
    bool WaitForResources(const boost::system::error_code& ec);
    void GoIdle();
    void CloseAcceptor();

    ZelAcceptHandler acceptHandler;
    uint64_t count;
    boost::asio::ip::address address;
    uint16_t port;
    int32_t state;
    bool retired;  // accepts no more; goes when its children have gone
    std::string name;
    ZelConnectionFactory* factory;  // not owned
    boost::shared_ptr<ZelConnection> pending;
    std::list<boost::shared_ptr<ZelConnection>> children;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer resumeTimer;
    boost::shared_ptr<ZelConnectionListener> self;  // from Init to Close
};
