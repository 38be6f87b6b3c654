// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/GenericTransporter.hpp>
#include <orutransport/Interfaces.hpp>
#include <orutransport/ListenerManager.hpp>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <set>
#include <thread>

namespace orutransport {

class GenericSession;

// The common body of the transports' servers: ties the server to its transporter, keeps the ids
// of the sessions it accepted, owns the registry through which its listeners hear them, and
// closes them when it closes. The medium and GetPortSpec belong to the derived server.
//
// A derived server calls, in this order: its constructor, SetWeakPtr right after wrapping itself
// in its shared pointer, its own start-up; SessionTable_Add(session, true, false) for each
// accepted session before the session's first PostIncoming; its own Close, ending with
// GenericServer::Close. Without SetWeakPtr the transporter's close cannot close the server.
//
// The server lock and the session-id lock are never held together nor while anything else is
// called. A session's handler lock comes before the session-id lock.
class ORUTRANSPORT_API GenericServer : public Server {
public:
    // Runs GenericServer::Close.
    ~GenericServer() override;

    void RemoveListener(const Guid& id) override;
    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    // Any thread; idempotent. Closes every accepted session by id through the transporter (with
    // flushing allowed; close listeners run on this thread), leaves the transporter's server
    // table and drops the references to the transporter. Afterwards SessionTable_Add answers
    // TransportError_ParentGone.
    void Close() override;
    bool IsClosed() override;
    uint64_t GetSessionCount() override;

protected:
    // t must not be empty. Enters t's server table.
    explicit GenericServer(boost::shared_ptr<GenericTransporter> t);

    void SetWeakPtr(boost::weak_ptr<GenericServer> self);
    boost::weak_ptr<GenericServer> GetWeakPtr();
    // Empty once the host has released the server.
    boost::shared_ptr<GenericServer> GetSelf();
    // Empty after Close or once the transporter is gone.
    boost::shared_ptr<GenericTransporter> GetParentTransporter();
    // keep = the parent link locked, answered as a plain pointer. While the transporter is
    // being destroyed it answers the plain parent pointer only to the close that the
    // transporter itself runs on this server, else null. Hold keep while using the answer.
    GenericTransporter* GetParentTransporterRaw(boost::shared_ptr<GenericTransporter>& keep);
    // 0 (no id) once closed or when the transporter is gone.
    uint64_t GetNextSessionID();
    // TransportError_ParentGone when the server is closed or closing (a session that raced with
    // the close is closed again at once), else the transporter's answer; on
    // TransportError_Success with addTable the id enters the set.
    TransportError SessionTable_Add(boost::shared_ptr<GenericSession> session, bool addTable, bool callHandlers);
    void SessionTable_Remove(uint64_t id);
    // Swaps the id set out and, with t, closes each session in ascending id order.
    void SessionTable_Clear(GenericTransporter* t);

    // The parent registry of the sessions this server accepts.
    TransportListenerManager* GetListenerManager() { return registry_.get(); }
    // The server's own copy of its transporter's logger.
    Logger GetLogger() const { return logger_; }

private:
    friend class GenericSession;
    friend class GenericTransporter;

    // The transporter's own close of this server, from its close or destructor: during it,
    // on this thread only, GetParentTransporterRaw still answers a transporter whose last
    // reference has gone.
    void CloseFromParent();

    const Logger logger_;
    // Shared with the sessions this server accepts: a session closed by a transporter that is
    // being destroyed may still dispatch through it after the server is gone.
    const boost::shared_ptr<TransportListenerManager> registry_;
    boost::mutex serverLock_;
    boost::weak_ptr<GenericTransporter> parent_;
    GenericTransporter* parentRaw_;
    boost::weak_ptr<GenericServer> self_;
    bool closed_;
    std::thread::id parentClosingThread_;  // the thread on which the transporter closes us
    boost::shared_ptr<GenericTransporter::ServerTable> serverTable_;
    std::set<uint64_t> sessionIds_;
    bool sessionIdsClosed_;  // under sessionIdLock_: no id enters any more
    boost::mutex sessionIdLock_;
};

}  // namespace orutransport
