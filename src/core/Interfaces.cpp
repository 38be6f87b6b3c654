/*
 * Funnels typed listener registrations into the generic AddListener, boxing each listener in a
 * boost::any whose stored type must match the event passed with it.
 */
#include <orutransport/Interfaces.hpp>

namespace orutransport {

Listenable::~Listenable() = default;

Guid Listenable::AddListenerOpen(const SessionListener& listener) {
    return AddListener(TransportEvent_SessionOpen, boost::any(listener), nullptr);
}

Guid Listenable::AddListenerClose(const SessionListener& listener) {
    // Open listeners have this same type, so only the event tells them apart.
    return AddListener(TransportEvent_SessionClose, boost::any(listener), nullptr);
}

Guid Listenable::AddListenerMessage(const MessageListener& listener) {
    return AddListener(TransportEvent_SessionRecvMessage, boost::any(listener), nullptr);
}

}  // namespace orutransport
