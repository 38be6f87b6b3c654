#pragma once

// Log lines of the library that more than one suite waits for or counts, spelled once. Each is
// the line's fixed start; tests append ids where a line carries one.

namespace testsupport {
namespace logtext {

constexpr char kAccepted[] = "ZelConnectionListener:FinishAccept: completed successfully";
constexpr char kAcceptRejected[] = "ZelConnectionListener:FinishAccept: handler requested a reject of new connection";
constexpr char kConnected[] = "ZelConnectionConnector:FinishConnect: completed successfully";
constexpr char kConnectRejected[] = "ZelConnectionConnector:FinishConnect: handler requested a reject of new connection";
constexpr char kConnectFailed[] = "ZelConnectionConnector:FinishConnect: connect failed";
constexpr char kListenerClosed[] = "ZelConnectionListener:Close: id=";
constexpr char kListenerChildGone[] = "ZelConnectionListener:Disconnect: called for listener=";
constexpr char kConnectorClosed[] = "ZelConnectionConnector:Close: id=";
constexpr char kConnectInProgress[] = "ZelConnectionConnector:StartConnect: in progress";
constexpr char kCorruptedHeader[] = "ZelConnectionMessage::ReadHeaderFinish: received corrupted header";
constexpr char kBodyRefused[] = "ZelConnectionMessage::ReadBodyFinish: failed to process message";
constexpr char kReadFailed[] = "ZelConnectionRaw::StaticReadHandler: error reading with conn=";
constexpr char kTimerClosed[] = "ZelTimer::Close: id=";
constexpr char kTimerStarted[] = "ZelConnectionEnv::InitTimerExecute: end id=";
constexpr char kTimerRemoved[] = "ZelConnectionEnv::RemoveTimerExecute: end id=";
constexpr char kConnectorStarted[] = "ZelConnectionEnv::InitConnectorExecute: end id=";
constexpr char kFlushStalled[] = "ZelConnectionRaw::StaticStallCheck: conn=";
constexpr char kAcceptOutOfDescriptors[] = "ZelConnectionListener:FinishAccept: could not accept with err=24";

}  // namespace logtext
}  // namespace testsupport
