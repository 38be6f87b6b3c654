/*
 * Gives callers a handle that knows a session by its id and its transporter and never holds the
 * session itself. Each forwarding call first takes a temporary transporter reference under the
 * lock, then calls the transporter with the lock released, which finds the session by id. A handle
 * can therefore outlive its session or transporter, and calls then answer an error or do nothing.
 * Closing, also done by the destructor, may close the session, takes the handle out of the facade
 * table and finally drops the references.
 */
#include <orutransport/SessionFacade.hpp>

#include <boost/thread/locks.hpp>

namespace orutransport {

// weak_ is set whether or not holdStrong is, and without holdStrong the handle does not keep the
// transporter alive. The facade table is shared rather than reached through the transporter, so
// the handle can still take itself out after the transporter is gone.
SessionFacade::SessionFacade(uint64_t id, boost::shared_ptr<GenericTransporter> t, bool closeSessionOnClose,
                             bool keepRefsOnClose, bool holdStrong, bool /*holdRaw*/)
    : id_(id),
      closeSessionOnClose_(closeSessionOnClose),
      keepRefsOnClose_(keepRefsOnClose),
      locallyClosed_(false),
      strong_(holdStrong ? t : boost::shared_ptr<GenericTransporter>()),
      weak_(t),
      facades_(t ? t->facades_ : boost::shared_ptr<GenericTransporter::FacadeTable>()) {
    if (facades_) GenericTransporter::FacadeTable_Add(*facades_, this);
}

// The raw pointer is used only to reach the facade table and is not kept. With strong_ and weak_
// both empty, GetGenericTransporter answers nothing and sends through this handle answer
// TransportError_NoSession.
SessionFacade::SessionFacade(uint64_t id, GenericTransporter* t, bool closeSessionOnClose, bool keepRefsOnClose)
    : id_(id),
      closeSessionOnClose_(closeSessionOnClose),
      keepRefsOnClose_(keepRefsOnClose),
      locallyClosed_(false),
      facades_(t ? t->facades_ : boost::shared_ptr<GenericTransporter::FacadeTable>()) {
    if (facades_) GenericTransporter::FacadeTable_Add(*facades_, this);
}

// Dropping a handle made with closeSessionOnClose and without keepRefsOnClose closes the session,
// just as Close does. After an earlier Close of such a handle the references are empty, so nothing
// is closed twice.
SessionFacade::~SessionFacade() { CloseEx(true); }

boost::shared_ptr<GenericTransporter> SessionFacade::GetGenericTransporter() {
    boost::lock_guard<boost::mutex> lock(lock_);
    return strong_ ? strong_ : weak_.lock();
}

uint64_t SessionFacade::GetID() { return id_; }

TransportError SessionFacade::SendMessageCopy(const unsigned char* data, uint64_t length) {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    return t ? t->SessionSendMessageCopy(id_, data, length) : TransportError_NoSession;
}

TransportError SessionFacade::SendMessage(MessageBuffer message) {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    return t ? t->SessionSendMessage(id_, message) : TransportError_NoSession;
}

Guid SessionFacade::AddListener(TransportEvent event, boost::any listener, Guid* id) {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    return t ? t->SessionAddListener(id_, event, listener, id) : Guid();
}

void SessionFacade::RemoveListener(const Guid& id) {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    if (t) t->SessionRemoveListener(id_, id);
}

boost::shared_ptr<Transporter> SessionFacade::GetTransporter() { return GetGenericTransporter(); }

bool SessionFacade::IsLocallyClosed() {
    boost::lock_guard<boost::mutex> lock(lock_);
    return locallyClosed_;
}

bool SessionFacade::IsClosed() {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    // The transporter is fetched before the flag is read. CloseEx sets the flag and drops the
    // references under one lock, so if a close emptied t, the flag is already seen as true here.
    if (IsLocallyClosed()) return true;
    return t ? t->SessionIsClosed(id_) : false;
}

void SessionFacade::Close() { CloseEx(true); }

// With unregister false, neither the session nor the facade table is touched; only the flag and
// the references change.
void SessionFacade::CloseEx(bool unregister) {
    boost::shared_ptr<GenericTransporter> t = GetGenericTransporter();
    boost::shared_ptr<GenericTransporter::FacadeTable> facades;
    {
        boost::lock_guard<boost::mutex> lock(lock_);
        facades = facades_;
    }
    if (unregister) {
        // Runs without lock_, which is not recursive: a listener that calls back into this handle
        // during the close takes it again.
        if (t && closeSessionOnClose_ && !keepRefsOnClose_) t->SessionClose(id_);
        if (facades) GenericTransporter::FacadeTable_Remove(*facades, this);
    }
    // Declared outside the locked block so that a last strong reference is released after lock_ is
    // free; the transporter's destructor must not run under it.
    boost::shared_ptr<GenericTransporter> dropStrong;
    {
        boost::lock_guard<boost::mutex> lock(lock_);
        locallyClosed_ = true;
        if (!keepRefsOnClose_) {
            // Out of the facade table by now, so the table reference may go.
            dropStrong.swap(strong_);
            weak_.reset();
            facades_.reset();
        }
    }
}

}  // namespace orutransport
