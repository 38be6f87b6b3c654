// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <vector>

namespace orutransport {

class Session;

// One whole message. An empty pointer holds no message.
typedef boost::shared_ptr<std::vector<unsigned char>> MessageBuffer;

// Fixed underlying types: listeners may answer any int, and every int is a valid value.
enum TransportEvent : int {
    TransportEvent_SessionOpen = 1,
    TransportEvent_SessionClose = 2,
    TransportEvent_SessionRecvMessage = 3
};

enum TransportError : int {
    TransportError_Success = 0,
    TransportError_ParentGone = 1,
    TransportError_NoSession = 2,
    TransportError_ListenerException = 3,
    TransportError_SessionClosed = 5
};

// Readable name of a result code ("TransportError_NoSession"); "TransportError_<n>" for other values.
ORUTRANSPORT_API const char* TransportErrorName(int error);

// A printf-style log sink. Arguments must match their conversions exactly.
typedef void (*Logger)(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2);
// The same pointer without the format check, for storage that drops attributes (std::atomic).
// Load it into a Logger before calling it.
typedef void (*LoggerStorage)(const char* format, ...);

// A sink for one finished line of the connection layer.
typedef void (*ZelLogger)(const char* line);

typedef boost::function<TransportError(boost::shared_ptr<Session>)> SessionListener;
typedef boost::function<TransportError(boost::shared_ptr<Session>, MessageBuffer)> MessageListener;

}  // namespace orutransport
