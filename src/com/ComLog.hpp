#pragma once

#include <orutransport/GenericTransporter.hpp>
#include <orutransport/Types.hpp>

#include <orucom/Runtime.hpp>
#include <orucom/Types.hpp>

#include <orucore/Guid.hpp>
#include <orucore/Strings.hpp>

#include <cstdint>
#include <string>

namespace orutransport {
namespace comlog {

// An object's address as the log lines print it ("%x").
inline unsigned Address(const void* p) { return (unsigned)(uintptr_t)p; }

// Texts that cost work to make are made only for a logger that prints.
inline bool Enabled(Logger logger) { return logger != nullptr && logger != &GenericTransporter::nullLogger; }

inline std::string GuidText(const orucom::GUID& guid) {
    return orucore::utility::UTF16to8(orucore::utility::Guid(guid).AsString());
}

// Inside a call from another process whose caller still waits for the answer.
inline bool CallerWaits() { return orucom::CoTestCancel() == orucom::RPC_S_CALLPENDING; }

}  // namespace comlog

// Marks the calling thread while a call that arrived through the component-object layer runs in
// a container (CreateInstance, SessionCreate, SessionEnd, SessionData). A transporter whose last
// reference goes there must not close on that thread: its close joins the COM pool, and a pool
// turn may be waiting for this very call to return (a send waits for a running Advise).
class IncomingComCall {
public:
    IncomingComCall() { ++Depth(); }
    ~IncomingComCall() { --Depth(); }
    IncomingComCall(const IncomingComCall&) = delete;
    IncomingComCall& operator=(const IncomingComCall&) = delete;

    static bool Running() { return Depth() > 0; }

private:
    static int& Depth() {
        static thread_local int depth = 0;
        return depth;
    }
};

}  // namespace orutransport
