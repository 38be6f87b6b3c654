// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/GenericTransporter.hpp>
#include <orutransport/Interfaces.hpp>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>

namespace orutransport {

// The session handle that hosts and listeners receive: the session id and a reference to the
// transporter, never the session itself; every operation is forwarded by id. Four kinds exist:
//   client handle          (closeSessionOnClose, weak reference): Close or release closes the
//                          session with flushing allowed; the host owns it.
//   listener handle        (keepRefsOnClose, strong reference): Close only marks it closed; done
//                          inside an open or message listener that then answers
//                          TransportError_Success, the session closes without flushing. Keeps the transporter alive while held.
//   close-listener handle  (second constructor): reaches no transporter for any operation.
//   connection handle      (holdRaw, weak reference): a transport's context for its callbacks.
// Every handle enters its transporter's facade table on construction and leaves it on its first
// unregistering close, also when the transporter is gone by then.
class ORUTRANSPORT_API SessionFacade : public Session, public boost::enable_shared_from_this<SessionFacade> {
public:
    // The weak reference always comes from t, the strong one only with holdStrong. holdRaw is
    // accepted for the connection handles of the transports; since every handle can leave the
    // facade table without its transporter, it changes nothing else.
    SessionFacade(uint64_t id, boost::shared_ptr<GenericTransporter> t, bool closeSessionOnClose,
                  bool keepRefsOnClose, bool holdStrong, bool holdRaw);
    // A handle without any transporter reference (the close-listener handle); t, when given,
    // only provides the facade table.
    SessionFacade(uint64_t id, GenericTransporter* t, bool closeSessionOnClose, bool keepRefsOnClose);
    // CloseEx(true).
    ~SessionFacade() override;

    void RemoveListener(const Guid& id) override;
    // A default Guid when the handle reaches no transporter or the session is gone.
    Guid AddListener(TransportEvent event, boost::any listener, Guid* id) override;
    uint64_t GetID() override;
    // TransportError_NoSession when the handle reaches no transporter.
    TransportError SendMessageCopy(const unsigned char* data, uint64_t length) override;
    TransportError SendMessage(MessageBuffer message) override;
    // CloseEx(true): a client handle closes its session (close listeners run on this thread
    // before Close returns); every handle is marked closed and leaves the facade table.
    void Close() override;
    // True once closed through itself or by the transporter's close; else the transporter's
    // SessionIsClosed; false when it reaches no transporter.
    bool IsClosed() override;
    boost::shared_ptr<Transporter> GetTransporter() override;

    // The locally-closed flag; read by the registry after each open or message listener.
    bool IsLocallyClosed();

protected:
    // unregister false (the transporter's close): only marks the handle closed and, without
    // keepRefsOnClose, drops its references; calls nothing.
    virtual void CloseEx(bool unregister);

private:
    friend class GenericTransporter;

    boost::shared_ptr<GenericTransporter> GetGenericTransporter();

    const uint64_t id_;
    const bool closeSessionOnClose_;
    const bool keepRefsOnClose_;
    bool locallyClosed_;
    boost::shared_ptr<GenericTransporter> strong_;
    boost::weak_ptr<GenericTransporter> weak_;
    // Replaces a plain transporter pointer: the handle leaves the table through it, whichever of
    // the handle and the transporter is released first.
    boost::shared_ptr<GenericTransporter::FacadeTable> facades_;
    boost::mutex lock_;
};

}  // namespace orutransport
