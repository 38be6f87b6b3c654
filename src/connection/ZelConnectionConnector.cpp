/*
 * Keeps trying to reach one host and port, and offers each connection made to the host's handler.
 * An attempt is a timer wait, a name resolve and a connect; their completions enter through
 * StaticConnectHandler and StaticResolveHandler, which choose the next step by state. Failures
 * return to ScheduleAttempt, which closes the current connection and then arms another wait or
 * gives up through GoIdle. The generation number tells the current wait or connect from superseded
 * ones. Init has to come first, because it sets self, the reference that pending operations copy
 * and that Close drops.
 */
#include <orutransport/connection/ZelConnectionConnector.hpp>

#include <orutransport/connection/ZelConnection.hpp>
#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include "ZelConnectionAdopt.hpp"

#include <cassert>
#include <exception>
#include <limits>

namespace {

struct ConnectTexts {
    static constexpr char kNoSocketOptions[] =
        "ZelConnectionConnector:FinishConnect: could not set socket options after connect";
    static constexpr char kCompleted[] =
        "ZelConnectionConnector:FinishConnect: async connection completed with success from \"%s\" to \"%s\"";
    static constexpr char kHandlerThrew[] =
        "ZelConnectionConnector:FinishConnect: exception in connect handler, taken as a reject: %s";
    static constexpr char kHandlerThrewUnknown[] =
        "ZelConnectionConnector:FinishConnect: exception in connect handler, taken as a reject";
    static constexpr char kRejected[] = "ZelConnectionConnector:FinishConnect: handler requested a reject of new connection";
};

const char* NameOrUnknown(const std::string& name) {
    return name.empty() ? "unknown" : name.c_str();
}

}  // namespace

ZelConnectionConnector::ZelConnectionConnector(ZelConnectionEnv* environment, std::string hostName, uint16_t peerPort,
                                               ZelConnectionFactory* connectionFactory,
                                               const ZelConnectHandler& handler, int32_t delayInitialMs,
                                               int32_t delayRetryMinMs, int32_t delayRetryMaxMs,
                                               int32_t timeoutInitialMs, int32_t timeoutReconnectMs)
    : ZelConnectionParent(environment),
      resetErrorsOnConnect(true),
      cleanCloseIsError(true),
      connectHandler(handler),
      count(0),
      host(std::move(hostName)),
      address(boost::asio::ip::address_v4::any()),
      port(peerPort),
      state(State_Created),
      factory(connectionFactory),
      delayInitial(delayInitialMs),
      delayRetryMin(delayRetryMinMs),
      delayRetryMax(delayRetryMaxMs),
      timeoutInitial(timeoutInitialMs),
      timeoutReconnect(timeoutReconnectMs),
      errorCount(0),
      notifyOnIdle(false),
      everConnected(false),
      generation(0),
      retryTimer(environment->GetIoService()),
      resolver(environment->GetIoService()) {
    // Until FinishResolve has picked an address, the name is built from the unspecified IPv4
    // address.
    ZelConnectionEnv::StaticGetName(address, port, name);
    ZelConnectionLog("ZelConnectionConnector:ctor: id=%lu, name=\"%s\"", (unsigned long)id, NameOrUnknown(name));
}

ZelConnectionConnector::~ZelConnectionConnector() {
    ZelConnectionLog("ZelConnectionConnector:dtor: id=%lu, name=\"%s\", count=%llu", (unsigned long)id,
                     NameOrUnknown(name), (unsigned long long)count);
    // While self is set the connector holds a reference to itself, so under shared ownership it
    // gets here only after Close has run or if self was never set. In the first case this call
    // returns at once.
    ZelConnectionConnector::Close();
}

const char* ZelConnectionConnector::GetConnectName() const {
    return NameOrUnknown(name);
}

int32_t ZelConnectionConnector::RetryDelay(int32_t errors, int32_t retryMin, int32_t retryMax) {
    // The first error waits retryMin and each further one doubles it, up to retryMax. With 1000
    // and 30000, errors 1, 2 and 3 give 1000, 2000 and 4000, and error 6 gives 30000 instead of
    // 32000. A retryMin of zero or less is returned unchanged; a negative one makes
    // ScheduleAttempt go idle.
    if (retryMin <= 0 || errors <= 1) return retryMin;
    // 64-bit doubling: a value past the 32-bit range is where the 32-bit doubling would have
    // overflowed, and takes the cap. At most 31 doublings before that happens.
    int64_t d = retryMin;
    for (int32_t i = 1; i < errors; ++i) {
        d *= 2;
        if (d > retryMax || d > std::numeric_limits<int32_t>::max()) return retryMax;
    }
    return (int32_t)d;
}

bool ZelConnectionConnector::Init(boost::shared_ptr<ZelConnectionConnector>& ptr) {
    assert(env->IsNetworkThread());
    // Set before the first step, because the timer callback takes its own copy of self.
    self = ptr;
    if (host.empty()) return false;
    // Runs the first step directly, as if a completion had arrived: the state is still
    // State_Created and the current generation is passed, so the call goes straight to
    // ScheduleAttempt with Reason_NewSeries.
    StaticConnectHandler(boost::system::error_code(), generation, self);
    // A negative delayInitial schedules nothing and ends in State_Idle, which is accepted here
    // just like a pending wait.
    return state == State_Waiting || state == State_Idle;
}

// Static, with the connector passed as a shared pointer by value: Close may run further down and
// drop self, and this reference keeps the object alive until the handler returns.
void ZelConnectionConnector::StaticConnectHandler(const boost::system::error_code& ec, uint64_t attempt,
                                                  boost::shared_ptr<ZelConnectionConnector> connector) {
    ZelConnectionLog("ZelConnectionConnector:StaticConnectHandler: called for env=%x, ec=%d, connector=%x, state=%d",
                     (unsigned)(uintptr_t)connector->env, ec.value(), (unsigned)(uintptr_t)connector.get(),
                     (int)connector->state);
    if (connector->state == State_Closed) return;  // a wait or connect that Close cancelled
    if (attempt != connector->generation) {
        // Rearmed or abandoned since this was started (its cancellation, or a completion that
        // was already queued): not a firing of the current wait.
        ZelConnectionLog("ZelConnectionConnector:StaticConnectHandler: ignoring superseded completion, connector=%x",
                         (unsigned)(uintptr_t)connector.get());
        return;
    }
    switch (connector->state) {
    case State_Created:
        connector->ScheduleAttempt(Reason_NewSeries);
        break;
    case State_Waiting:
        // A timer error or a resolve that could not be started counts as a failed attempt, subject
        // to the usual delay and time limit.
        if (!connector->StartResolve(ec)) connector->ScheduleAttempt(Reason_Error);
        break;
    case State_Connecting:
        // Rescheduled only if nothing the handler did has moved the connector on already.
        if (!connector->FinishConnect(ec) && connector->state == State_Connecting)
            connector->ScheduleAttempt(Reason_Error);
        break;
    default:
        ZelConnectionLog("ZelConnectionConnector:StaticConnectHandler: ILLEGAL STATE called for connector=%x, state=%d",
                         (unsigned)(uintptr_t)connector.get(), (int)connector->state);
        connector->Close();
        break;
    }
}

void ZelConnectionConnector::ScheduleAttempt(AttemptReason reason) {
    // State_Closed is final, so nothing that arrives late can start the connector again.
    if (state == State_Scheduling || state == State_Closed) return;
    ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: reason=%d", (int)reason);
    state = State_Scheduling;
    if (current) {
        // Its Disconnect finds it still current and ends in the inner ScheduleAttempt, which
        // returns at once.
        boost::shared_ptr<ZelConnection> c = current;
        // Disconnect empties current during this call, so the local c is what keeps the connection
        // alive until its Close returns.
        c->Close();
        current.reset();
        if (state == State_Closed) return;  // its close handler closed this connector
    }

    int32_t d = -1;
    if (reason == Reason_NewSeries) {
        // A new series starts the time limit afresh but leaves errorCount as it is; only a
        // successful connect can reset that.
        d = delayInitial;
        seriesStart = std::chrono::steady_clock::now();
    } else {
        // Stops at the largest value, since a signed overflow would be undefined.
        if (errorCount < std::numeric_limits<int32_t>::max()) ++errorCount;
        // The limit is in milliseconds from seriesStart. With 5000, an error after 4999 ms still
        // gets another try and one at 5000 ms goes idle. Zero gives up on the first error, and a
        // negative limit never gives up on account of time.
        const int32_t limit = everConnected ? timeoutReconnect : timeoutInitial;
        if (reason == Reason_GraveError) {
            ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: grave error, so failing");
            GoIdle();
            return;
        }
        if (limit > 0) {
            if (std::chrono::steady_clock::now() >= seriesStart + std::chrono::milliseconds(limit)) {
                ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: went over the timeout limit (%d), so failing",
                                 (int)limit);
                GoIdle();
                return;
            }
        } else if (limit == 0) {
            ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: timeout set to 0, so failing");
            GoIdle();
            return;
        }
        d = RetryDelay(errorCount, delayRetryMin, delayRetryMax);
        ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: delayRetryMin=%d, delayRetryMax=%d, delay=%d",
                         (int)delayRetryMin, (int)delayRetryMax, (int)d);
    }

    // A negative delay means that nothing is to be scheduled. Zero still goes through the timer,
    // so the next step runs from a later completion and not nested inside this call.
    if (d >= 0) {
        try {
            state = State_Waiting;
            // From here on the host is owed a call: either it is offered a connection, or GoIdle
            // reports that the attempts have ended.
            notifyOnIdle = true;
            retryTimer.cancel();
            retryTimer.expires_after(std::chrono::milliseconds(d));
            // Cancelling cannot recall a completion that is already queued. If wait 4 had expired
            // before the cancel, its callback arrives with attempt 4, finds generation at 5 and is
            // ignored.
            const uint64_t attempt = ++generation;
            // The pending wait owns this reference, so the connector outlives it even if everyone
            // else lets go.
            boost::shared_ptr<ZelConnectionConnector> keep = self;
            retryTimer.async_wait([attempt, keep](const boost::system::error_code& ec) {
                StaticConnectHandler(ec, attempt, keep);
            });
            ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: schedule retry with reason=%d, errorCount=%d, delay=%d",
                             (int)reason, (int)errorCount, (int)d);
            return;
        } catch (const std::exception&) {
            ZelConnectionLog("ZelConnectionConnector::ScheduleAttempt exception while setting timer");
            // Falls through to GoIdle, which notifies the host because notifyOnIdle was set before
            // the failure.
            d = -1;
            ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: schedule retry with reason=%d, errorCount=%d, delay=%d",
                             (int)reason, (int)errorCount, (int)d);
        }
    }
    GoIdle();
}

void ZelConnectionConnector::GoIdle() {
    state = State_Idle;
    ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: nothing scheduled, now going idle");
    if (!notifyOnIdle || connectHandler.empty()) return;
    // Cleared before the call, so that the end of one series is reported once even if the handler
    // leads back here. The null connection is what tells the host that trying has stopped; its
    // answer is not used.
    notifyOnIdle = false;
    try {
        connectHandler(this, nullptr);
    } catch (...) {
        ZelConnectionLog("ZelConnectionConnector:ScheduleAttempt: exception in connect handler");
    }
}

bool ZelConnectionConnector::StartResolve(const boost::system::error_code& ec) {
    if (ec) {
        ZelConnectionLog("ZelConnectionConnector:StartResolve: timer to start resolve failed with err=%d", ec.value());
        return false;
    }
    try {
        // Set before the resolve is started, since StaticResolveHandler acts on a result only in
        // this state.
        state = State_Resolving;
        boost::shared_ptr<ZelConnectionConnector> keep = self;
        // The named flags: the numeric values of the C library's AI_ flags differ by platform.
        resolver.async_resolve(host, std::to_string(port),
                               boost::asio::ip::tcp::resolver::numeric_service |
                                   boost::asio::ip::tcp::resolver::address_configured,
                               [keep](const boost::system::error_code& e, Results results) {
                                   StaticResolveHandler(e, results, keep);
                               });
        ZelConnectionLog("ZelConnectionConnector:StartResolve: in progress for \"%s\"", host.c_str());
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionConnector::StartResolve exception starting resolve");
        return false;
    }
}

void ZelConnectionConnector::StaticResolveHandler(const boost::system::error_code& ec, Results results,
                                                  boost::shared_ptr<ZelConnectionConnector> connector) {
    ZelConnectionLog("ZelConnectionConnector:StaticResolveHandler: called for env=%x, ec=%d, connector=%x, state=%d",
                     (unsigned)(uintptr_t)connector->env, ec.value(), (unsigned)(uintptr_t)connector.get(),
                     (int)connector->state);
    // A resolve carries no attempt number, so the state alone decides whether its result is
    // wanted. After Close the result is dropped; in any other unexpected state the connector is
    // closed.
    switch (connector->state) {
    case State_Resolving:
        // A failed resolve gives up at once, whatever the time limits.
        if (!connector->FinishResolve(ec, results)) {
            connector->ScheduleAttempt(Reason_GraveError);
        } else if (!connector->StartConnect()) {
            // The name was found but no connection could be built or started. Unlike a failed
            // resolve, this is retried within the time limit.
            connector->ScheduleAttempt(Reason_Error);
        }
        break;
    case State_Closed:
        break;
    default:
        ZelConnectionLog("ZelConnectionConnector:StaticResolveHandler: ILLEGAL STATE called for connector=%x, state=%d",
                         (unsigned)(uintptr_t)connector.get(), (int)connector->state);
        connector->Close();
        break;
    }
}

bool ZelConnectionConnector::FinishResolve(const boost::system::error_code& ec, const Results& results) {
    if (ec || results.empty()) {
        ZelConnectionLog("ZelConnectionConnector:FinishResolve: resolve failed with err=%d", ec.value());
        return false;
    }
    // Only the first IPv4 result is used. For an IPv6 entry followed by two IPv4 entries, the
    // second is taken, and the first and third are merely logged.
    bool found = false;
    for (const auto& entry : results) {
        const boost::asio::ip::address a = entry.endpoint().address();
        if (!found && a.is_v4()) {
            address = a;
            found = true;
            continue;
        }
        std::string skipped;
        ZelConnectionEnv::StaticGetName(a, port, skipped);
        ZelConnectionLog("ZelConnectionConnector:FinishResolve: id=%lu, skipping unused resolved address=\"%s\"",
                         (unsigned long)id, skipped.c_str());
    }
    if (!found) {
        ZelConnectionLog("ZelConnectionConnector:FinishResolve: resolve failed due to no usable addresses");
        return false;
    }
    state = State_Resolved;
    ZelConnectionEnv::StaticGetName(address, port, name);
    ZelConnectionLog("ZelConnectionConnector:FinishResolve: id=%lu, resolved host=\"%s\", address=\"%s\"",
                     (unsigned long)id, host.c_str(), NameOrUnknown(name));
    return true;
}

bool ZelConnectionConnector::StartConnect() {
    try {
        // ScheduleAttempt emptied current before this attempt, so without a factory it is still
        // empty and the test below fails the attempt.
        if (factory != nullptr) current = factory->BuildConnection(env, this);
        if (!current) {
            ZelConnectionLog("ZelConnectionConnector:StartConnect: could not alloc new connection");
            return false;
        }
        state = State_Connecting;
        // Closed first, so that the connect opens it for the endpoint's family.
        current->socket.close();
        // Gives the connect a number of its own, so that neither the timer wait before it nor an
        // abandoned connect can pass for its completion.
        const uint64_t attempt = ++generation;
        boost::shared_ptr<ZelConnectionConnector> keep = self;
        current->socket.async_connect(boost::asio::ip::tcp::endpoint(address, port),
                                      [attempt, keep](const boost::system::error_code& ec) {
                                          StaticConnectHandler(ec, attempt, keep);
                                      });
        ZelConnectionLog("ZelConnectionConnector:StartConnect: in progress to \"%s\"", NameOrUnknown(name));
        return true;
    } catch (const std::exception&) {
        // A connection already built stays in current; the caller's ScheduleAttempt closes it.
        ZelConnectionLog("ZelConnectionConnector::StartConnect exception while connecting");
        return false;
    }
}

bool ZelConnectionConnector::FinishConnect(const boost::system::error_code& ec) {
    if (ec || !current) {
        ZelConnectionLog("ZelConnectionConnector:FinishConnect: connect failed with err=%d", ec.value());
        // Marked before ScheduleAttempt closes it, so that its own close log shows the error.
        if (current) current->errored = true;
        return false;
    }
    // The handler may close this connection or the connector; the local reference keeps the
    // connection alive until the checks have run. A connection the handler closed has already
    // scheduled the next attempt through Disconnect.
    boost::shared_ptr<ZelConnection> connection = current;
    // The last function given here is asked after the handler and after Start. The connection is
    // unwanted once the connector has left State_Connecting, current holds another connection, or
    // this one has been closed.
    const bool keep = AdoptConnection<ConnectTexts>(
        connection,
        [&] {
            // With no handler there is nobody to take the connection, so it counts as rejected.
            if (connectHandler.empty()) return false;
            // The host is being called now, so if it rejects the connection and no further wait is
            // armed, GoIdle stays silent. Arming another wait sets the flag again.
            notifyOnIdle = false;
            return connectHandler(this, connection.get()) != 0;
        },
        [&] { return state == State_Connecting && current == connection && !connection->IsClosed(); });
    // A rejected connection may still be in current; StaticConnectHandler then has ScheduleAttempt
    // close it and count an error.
    if (!keep) return false;
    // Decides where the delays resume. With delayRetryMin at 1000, a high enough cap and three
    // errors before this connect, the next error waits 1000 after a reset, but 8000 without one.
    if (resetErrorsOnConnect) errorCount = 0;
    ++count;
    // Set only after the handler and Start have succeeded, so the handler itself still runs in
    // State_Connecting.
    state = State_Connected;
    everConnected = true;
    ZelConnectionLog("ZelConnectionConnector:FinishConnect: completed successfully");
    return true;
}

void ZelConnectionConnector::Disconnect(ZelConnection* connection) {
    ZelConnectionLog("ZelConnectionConnector:Disconnect: called for connector=%x, conn=%x, errored=%d",
                     (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)connection, connection->IsErrored() ? 1 : 0);
    // A connection that is no longer the current one must not disturb the attempt that replaced
    // it.
    if (connection != current.get()) {
        ZelConnectionLog("ZelConnectionConnector::Disconnect: insanity!");
        return;
    }
    // With cleanCloseIsError set, an orderly close is retried like a failure, with a growing delay
    // and the running time limit. Otherwise it begins a new series after delayInitial. A close
    // made by the connector's own Close is not marked.
    if (!connection->errored && cleanCloseIsError && state != State_Closed) connection->errored = true;
    // Read before the reset below, which may release the last reference to the connection.
    const bool failed = connection->errored;
    current.reset();
    if (state != State_Closed) ScheduleAttempt(failed ? Reason_Error : Reason_NewSeries);
}

void ZelConnectionConnector::Close() {
    if (state == State_Closed) return;
    ZelConnectionLog("ZelConnectionConnector:Close: id=%lu, name=\"%s\", count=%llu", (unsigned long)id,
                     NameOrUnknown(name), (unsigned long long)count);
    // Set before anything is cancelled or closed, so that the Disconnect caused below and any
    // completion still to come find the connector closed and schedule nothing.
    state = State_Closed;
    // Dropping self at the end may release the last other reference; this one puts off destruction
    // until the function returns. When called from the destructor, self is normally empty and so
    // is this copy.
    boost::shared_ptr<ZelConnectionConnector> keep = self;
    try {
        // The cancelled wait still completes later, holding its own reference, and
        // StaticConnectHandler returns at its State_Closed test.
        retryTimer.cancel();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionConnector::Close exception while cancelling timer");
    }
    try {
        resolver.cancel();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionConnector::Close exception while cancelling resolver");
    }
    if (current) {
        boost::shared_ptr<ZelConnection> c = current;
        c->Close();  // its Disconnect only empties current
        current.reset();
    }
    self.reset();
}
