/*
 * Takes a newly connected socket into service by setting its options, naming it, asking the host's
 * handler and then calling Start. Any of these steps except the naming can reject it, and false
 * leaves the closing to the caller.
 */
#pragma once

// The connection layer's own: the body of ZelConnectionParent::AdoptConnection.

#include <orutransport/connection/ZelConnection.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>
#include <orutransport/connection/ZelConnectionObject.hpp>

#include <exception>

// Texts holds the caller's log lines: kNoSocketOptions, kCompleted (the two names, %s),
// kHandlerThrew (what(), %s), kHandlerThrewUnknown and kRejected.
template <class Texts, class CallHandler, class StillWanted>
bool ZelConnectionParent::AdoptConnection(const boost::shared_ptr<ZelConnection>& connection, CallHandler callHandler,
                                          StillWanted stillWanted) {
    if (!connection->SetSocketOptions()) {
        ZelConnectionLog(Texts::kNoSocketOptions);
        return false;
    }
    connection->ProbeSocket();
    ZelConnectionLog(Texts::kCompleted, connection->GetLocalName(), connection->GetRemoteName());

    // Stays false when the handler throws, so a throw counts as a reject.
    bool keep = false;
    try {
        keep = callHandler();
    } catch (const std::exception& e) {
        ZelConnectionLog(Texts::kHandlerThrew, e.what());
    } catch (...) {
        ZelConnectionLog(Texts::kHandlerThrewUnknown);
    }
    // Asked after the handler and again after Start: a connection closed or replaced meanwhile
    // must be neither started nor reported as kept.
    if (keep) keep = stillWanted();
    if (keep) {
        try {
            keep = connection->Start();
        } catch (const std::exception&) {
            keep = false;
        }
        keep = keep && stillWanted();
    }
    if (!keep) ZelConnectionLog(Texts::kRejected);
    return keep;
}
