// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/GenericSession.hpp>
#include <orutransport/GenericTransporter.hpp>
#include <orutransport/Interfaces.hpp>

#include <orucore/AsyncExecutor.hpp>

#include <boost/shared_ptr.hpp>

#include <cstdint>

namespace orutransport {

// The in-process transport: every message sent on a loopback session comes back to that same
// session, through its message listeners and then the transporter's, on the callback executor.
// No server side and no medium. The transporter closes when its last reference is released.
class ORUTRANSPORT_API LoopbackTransport : public GenericTransporter {
public:
    class Session;

    // Makes the executor "Loopback Transport Thread Pool" with threads threads; its exceptions
    // (std::invalid_argument for threads <= 0) reach the caller.
    static boost::shared_ptr<LoopbackTransport> Create(int threads);
    // A transporter whose listeners run on executor; empty when the executor is empty.
    static boost::shared_ptr<LoopbackTransport> Create(
        const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& executor);

    ~LoopbackTransport() override;

    // Any host thread. Opens one session: the transporter's open listeners run on this thread
    // before it returns. Answers the client handle, or empty when the transporter is closing,
    // the id is taken (only after the id counter wrapped) or an open listener refused.
    boost::shared_ptr<orutransport::Session> ClientStart();

protected:
    LoopbackTransport();

    // Empty before Init and after Close.
    boost::shared_ptr<LoopbackTransport> GetLoopbackTransportPtr();
};

// A loopback session: its server is null and its registry is chained to the transporter's.
class ORUTRANSPORT_API LoopbackTransport::Session : public GenericSession {
public:
    Session(uint64_t id, boost::shared_ptr<LoopbackTransport> transporter);
    ~Session() override;

protected:
    // On the sending thread, inside SendMessage: moves every queued message, in order, into
    // this session's own incoming queue (the same buffers, no copy), then completes the run.
    void NotifyOutgoing() override;
};

}  // namespace orutransport
