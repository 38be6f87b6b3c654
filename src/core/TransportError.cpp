#include <orutransport/Types.hpp>

#include <cstdio>

namespace orutransport {

const char* TransportErrorName(int error) {
    switch (error) {
    case TransportError_Success: return "TransportError_Success";
    case TransportError_ParentGone: return "TransportError_ParentGone";
    case TransportError_NoSession: return "TransportError_NoSession";
    case TransportError_ListenerException: return "TransportError_ListenerException";
    case TransportError_SessionClosed: return "TransportError_SessionClosed";
    default: break;
    }
    // Listeners may answer any value; one buffer per thread keeps the answer valid until the
    // thread's next call.
    static thread_local char buffer[32];
    std::snprintf(buffer, sizeof buffer, "TransportError_%d", error);
    return buffer;
}

}  // namespace orutransport
