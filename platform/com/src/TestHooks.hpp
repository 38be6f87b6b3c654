// Hooks for the layer's own tests; hosts have no use for them.
#pragma once

#include <orucom/Export.hpp>
#include <orucom/Types.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orucom {
namespace testing {

// The user id that socket names are made from; a negative value (the default) means our own
// effective user id. Lets a test reach, or pose as, a registration of another user.
ORUCOM_API void SetNameUid(int64_t uid);
// The abstract socket name (without its leading NUL) under which rclsid is served.
ORUCOM_API std::string SocketName(const GUID& rclsid);
// Bytes held at this moment for frame bodies that are still arriving or being handled.
ORUCOM_API size_t BodyBytesInUse();
// Connections of this process that are open, in either direction.
ORUCOM_API size_t LiveConnections();
// What our answers waiting to be sent on a connection may hold before its Reads wait to run.
ORUCOM_API size_t UnsentAnswersLimit();
// How many calls of a peer a connection may hold unanswered (answers not sent, Reads waiting)
// before the peer is cut off.
ORUCOM_API size_t UnansweredCallsLimit();
// Bytes of answers that wait to be sent on all connections of the process.
ORUCOM_API size_t UnsentAnswerBytes();
// Cancel notices registered in the process and not yet revoked, run or dropped.
ORUCOM_API size_t CancelNoticesRegistered();
// The next allocation for a frame body fails, as it would when memory runs out.
ORUCOM_API void FailNextBodyAllocation();
// The next send ends its connection, as this process's own end of it would, after the sending
// thread took its frames and before they reach the socket.
ORUCOM_API void EndDuringNextSend();
// The call threads that stay however long they are idle, and how long any other idle one stays.
ORUCOM_API size_t IdleThreadFloor();
ORUCOM_API std::chrono::milliseconds IdleThreadLifetime();
// Call threads at this moment, and those of them that are idle.
ORUCOM_API size_t CallThreads();
ORUCOM_API size_t IdleCallThreads();
// The next count starts of call threads fail, as they do when the process may have no more.
ORUCOM_API void FailCallThreadStarts(size_t count);
// Runs job on a call thread, as the layer's own jobs run.
ORUCOM_API void PostToCallThreads(std::function<void()> job);

}  // namespace testing
}  // namespace orucom
