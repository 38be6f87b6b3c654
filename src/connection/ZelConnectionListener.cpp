/*
 * Accepts TCP connections one at a time and offers them to a user handler, which keeps or rejects
 * them. Init starts a loop: StartAccept builds the connection to be filled and stores it in
 * pending, the completion enters StaticAcceptHandler, and FinishAccept moves a kept connection to
 * children. A connection that failed or was rejected stays in pending until the next StartAccept
 * closes it. The state field decides what a late completion may still do, and self keeps the
 * listener alive from Init until Close. Retire ends accepting but lets the children live on, while
 * Close ends both.
 */
#include <orutransport/connection/ZelConnectionListener.hpp>

#include <orutransport/connection/ZelConnection.hpp>
#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionFactory.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include "ZelConnectionAdopt.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <exception>

namespace {

// FinishAccept passes these texts to AdoptConnection as a template argument. kCompleted has two
// string placeholders and kHandlerThrew has one, so an edited text must keep the same
// placeholders.
struct AcceptTexts {
    static constexpr char kNoSocketOptions[] = "ZelConnectionListener:FinishAccept: could not set socket options";
    static constexpr char kCompleted[] =
        "ZelConnectionListener:FinishAccept: async connection completed with success from \"%s\" to \"%s\"";
    static constexpr char kHandlerThrew[] =
        "ZelConnectionListener:FinishAccept: exception in accept handler, taken as a reject: %s";
    static constexpr char kHandlerThrewUnknown[] =
        "ZelConnectionListener:FinishAccept: exception in accept handler, taken as a reject";
    static constexpr char kRejected[] = "ZelConnectionListener:FinishAccept: handler requested a reject of new connection";
};

// The result points into the given string, so it must be used before that string changes or dies.
const char* NameOrUnknown(const std::string& name) {
    return name.empty() ? "unknown" : name.c_str();
}

// Errors that say the process or the system ran out of something an accept needs.
bool IsResourceShortage(const boost::system::error_code& ec) {
    // Error values mean something only within their category; the same number from another
    // category must not count as a shortage.
    if (ec.category() != boost::system::system_category()) return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

}  // namespace

// The milliseconds constructor takes its argument by const reference, which needs a real object
// behind the constant before C++17.
const int ZelConnectionListener::kResourceWaitMs;

// The acceptor's endpoint is built from the address and port members, so the class must declare
// those two before the acceptor.
ZelConnectionListener::ZelConnectionListener(ZelConnectionEnv* environment, bool localOnly, uint16_t listenPort,
                                             ZelConnectionFactory* connectionFactory, const ZelAcceptHandler& handler)
    : ZelConnectionParent(environment),
      acceptHandler(handler),
      count(0),
      address(localOnly ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback())
                        : boost::asio::ip::address(boost::asio::ip::address_v4::any())),
      port(listenPort),
      state(State_Created),
      retired(false),
      factory(connectionFactory),
      // Opens, sets SO_REUSEADDR, binds and listens with the largest backlog; throws on failure.
      acceptor(environment->GetIoService(), boost::asio::ip::tcp::endpoint(address, port), true),
      resumeTimer(environment->GetIoService()) {
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
    // With a listenPort of 0 the system picks a free port; reading it back puts the real one in
    // the name. If the query fails, the requested port stays.
    if (!ec) port = bound.port();
    ZelConnectionEnv::StaticGetName(address, port, name);
    ZelConnectionLog("ZelConnectionListener:ctor: id=%lu, listen=\"%s\"", (unsigned long)id, NameOrUnknown(name));
}

ZelConnectionListener::~ZelConnectionListener() {
    ZelConnectionLog("ZelConnectionListener:dtor: id=%lu, count=%llu, name=\"%s\"", (unsigned long)id,
                     (unsigned long long)count, NameOrUnknown(name));
    // The qualified call runs this class's own version. The self member cannot still own the
    // listener here, so the copy Close makes of it cannot revive the object.
    ZelConnectionListener::Close();
}

const char* ZelConnectionListener::GetAcceptName() const {
    return NameOrUnknown(name);
}

// Stores self first, because StartAccept copies it into the completion handler. This makes the
// listener own itself, which Close undoes. If the first accept cannot start, the user handler is
// called with a null connection before this returns false.
bool ZelConnectionListener::Init(boost::shared_ptr<ZelConnectionListener>& ptr) {
    assert(env->IsNetworkThread());
    self = ptr;
    StaticAcceptHandler(boost::system::error_code(), self);
    return state == State_Accepting;
}

void ZelConnectionListener::StaticAcceptHandler(const boost::system::error_code& ec,
                                                boost::shared_ptr<ZelConnectionListener> listener) {
    ZelConnectionLog("ZelConnectionListener:StaticAcceptHandler: called for env=%x, ec=%d, listener=%x, state=%d",
                     (unsigned)(uintptr_t)listener->env, ec.value(), (unsigned)(uintptr_t)listener.get(),
                     (int)listener->state);
    // Retire leaves the state idle, which would fall into the default branch below and close the
    // children that are meant to live on.
    if (listener->retired) return;  // the accept that Retire aborted
    switch (listener->state) {
    case State_Created:
        if (!listener->StartAccept()) listener->GoIdle();
        break;
    case State_Accepting:
        // A failed accept never ends the accept loop; only a failure to start the next does.
        if (!listener->FinishAccept(ec) && listener->WaitForResources(ec)) break;
        if (!listener->StartAccept()) listener->GoIdle();
        break;
    case State_Closed:
        break;  // the accept that Close aborted
    default:
        ZelConnectionLog("ZelConnectionListener:StaticAcceptHandler: ILLEGAL STATE called for listener=%x, state=%d",
                         (unsigned)(uintptr_t)listener.get(), (int)listener->state);
        listener->Close();
        break;
    }
}

// True means the timer now starts the next accept, so the caller must not. False means the caller
// starts it at once, as after a handler's reject, where ec is 0 and matches no shortage.
bool ZelConnectionListener::WaitForResources(const boost::system::error_code& ec) {
    // Accepting again at once would fail again at once: the next accept waits on a timer, so
    // the thread neither spins nor floods the log until descriptors are freed.
    if (!IsResourceShortage(ec) || state != State_Accepting) return false;
    try {
        resumeTimer.expires_after(std::chrono::milliseconds(kResourceWaitMs));
        // Held by the timer handler, so the listener outlives the wait even if Close resets self
        // meanwhile.
        boost::shared_ptr<ZelConnectionListener> keep = self;
        resumeTimer.async_wait([keep](const boost::system::error_code& e) { StaticResumeHandler(e, keep); });
    } catch (const std::exception&) {
        return false;
    }
    ZelConnectionLog("ZelConnectionListener:FinishAccept: out of resources, err=%d, next accept in %d ms", ec.value(),
                     kResourceWaitMs);
    return true;
}

// Does not act on ec: Close and Retire change the state before they cancel the timer, so the state
// check also covers a wait that had already expired when it was cancelled.
void ZelConnectionListener::StaticResumeHandler(const boost::system::error_code& ec,
                                                boost::shared_ptr<ZelConnectionListener> listener) {
    ZelConnectionLog("ZelConnectionListener:StaticResumeHandler: called for listener=%x, ec=%d, state=%d",
                     (unsigned)(uintptr_t)listener.get(), ec.value(), (int)listener->state);
    if (listener->state != State_Accepting) return;  // closed while waiting
    if (!listener->StartAccept()) listener->GoIdle();
}

// On false no new accept is running, and the callers then call GoIdle. An earlier connection still
// in pending means that its accept failed or was rejected, since FinishAccept empties pending on
// success.
bool ZelConnectionListener::StartAccept() {
    if (state == State_Closed) {
        ZelConnectionLog("ZelConnectionListener:StartAccept: failing due to being stopped");
        return false;
    }
    try {
        if (pending) {
            // A rejected connection: taken out first, then closed; its close handler may run.
            boost::shared_ptr<ZelConnection> rejected;
            rejected.swap(pending);
            rejected->Close();
            // If that close handler closed the listener, going on would set the state back to
            // accepting and give a closed listener a new pending connection.
            if (state == State_Closed) {
                ZelConnectionLog("ZelConnectionListener:StartAccept: failing due to being stopped");
                return false;
            }
        }
        if (factory != nullptr) pending = factory->BuildConnection(env, this);
        if (!pending) {
            ZelConnectionLog("ZelConnectionListener:StartAccept: could not alloc new connection");
            return false;
        }
        state = State_Accepting;
        boost::shared_ptr<ZelConnectionListener> keep = self;
        // The accept fills the connection's socket when it completes, even a cancelled one
        // that completed already: the completion keeps the connection alive until it has run,
        // though a retire or close lets go of it before.
        boost::shared_ptr<ZelConnection> target = pending;
        acceptor.async_accept(pending->socket, [keep, target](const boost::system::error_code& ec) {
            StaticAcceptHandler(ec, keep);
        });
        ZelConnectionLog("ZelConnectionListener:StartAccept: in progress to \"%s\"", NameOrUnknown(name));
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionListener:StartAccept exception while accepting");
        return false;
    }
}

// On false the connection is left in pending for StartAccept to close; on true it has moved to
// children and is counted.
bool ZelConnectionListener::FinishAccept(const boost::system::error_code& ec) {
    if (ec || !pending) {
        ZelConnectionLog("ZelConnectionListener:FinishAccept: could not accept with err=%d", ec.value());
        return false;
    }
    // The handler may close this connection or the listener; the local reference keeps the
    // connection alive until the checks have run.
    boost::shared_ptr<ZelConnection> connection = pending;
    // An empty handler or a zero result is a reject. The second check catches a handler that
    // accepts but also closes something: after a Close of the listener the state is closed and
    // pending is null, so the check fails.
    const bool keep = AdoptConnection<AcceptTexts>(
        connection,
        [&] { return !acceptHandler.empty() && acceptHandler(this, connection.get()) != 0; },
        [&] { return state == State_Accepting && pending == connection && !connection->IsClosed(); });
    if (!keep) return false;
    children.push_back(connection);
    pending.reset();
    ++count;
    ZelConnectionLog("ZelConnectionListener:FinishAccept: completed successfully");
    return true;
}

// Tells the user handler, by a null connection, that accepting has stopped; its result is ignored.
// The state is set first, so a nested call returns early and the handler is not told twice.
void ZelConnectionListener::GoIdle() {
    ZelConnectionLog("ZelConnectionListener:GoIdle: listener=%x, state=%d", (unsigned)(uintptr_t)this, (int)state);
    if (state == State_Idle || state == State_Closed) return;
    state = State_Idle;
    if (acceptHandler.empty()) return;
    try {
        acceptHandler(this, nullptr);
    } catch (...) {
        ZelConnectionLog("ZelConnectionListener:GoIdle: exception in accept handler");
    }
}

// The connection may be destroyed once its reference is dropped here, so the raw pointer must not
// be used after the reset or the erase.
void ZelConnectionListener::Disconnect(ZelConnection* connection) {
    ZelConnectionLog("ZelConnectionListener:Disconnect: called for listener=%x, conn=%x, errored=%d",
                     (unsigned)(uintptr_t)this, (unsigned)(uintptr_t)connection,
                     connection->IsErrored() ? 1 : 0);
    if (pending.get() == connection) {
        pending.reset();
        return;
    }
    auto it = std::find_if(children.begin(), children.end(),
                           [connection](const boost::shared_ptr<ZelConnection>& c) { return c.get() == connection; });
    if (it != children.end()) children.erase(it);
    // A retired listener with two children stays after the first leaves and is removed after the
    // second. During Close the children list is already empty, so without the state check a child
    // reporting back would ask for removal again.
    if (retired && children.empty() && state != State_Closed) {
        ZelConnectionLog("ZelConnectionListener:Disconnect: retired listener=%x has no children left",
                         (unsigned)(uintptr_t)this);
        env->RemoveListener(id);
    }
}

void ZelConnectionListener::Retire() {
    assert(env->IsNetworkThread());
    if (state == State_Closed || retired) return;
    ZelConnectionLog("ZelConnectionListener:Retire: id=%lu, name=\"%s\", state=%d, children=%d", (unsigned long)id,
                     NameOrUnknown(name), (int)state, (int)children.size());
    // Set before the acceptor closes, so that the aborted accept's completion finds it and
    // returns.
    retired = true;
    state = State_Idle;
    CloseAcceptor();
    boost::shared_ptr<ZelConnection> p;
    p.swap(pending);
    if (p) p->Close();
    // Closing the pending connection may already have led to the listener's removal through
    // Disconnect; the state check avoids asking twice.
    if (children.empty() && state != State_Closed) env->RemoveListener(id);
}

void ZelConnectionListener::CloseAcceptor() {
    try {
        acceptor.close();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionListener::Close exception while closing");
    }
    // A separate try block, so the timer is cancelled even when closing the acceptor throws.
    try {
        resumeTimer.cancel();
    } catch (const std::exception&) {
    }
}

void ZelConnectionListener::Close() {
    if (state == State_Closed) return;
    ZelConnectionLog("ZelConnectionListener:Close: id=%lu, count=%llu, name=\"%s\", state=%d, conn=%x, children=%d",
                     (unsigned long)id, (unsigned long long)count, NameOrUnknown(name), (int)state,
                     (unsigned)(uintptr_t)pending.get(), (int)children.size());
    // Set before anything is closed: a nested Close returns at once, and Disconnect does not ask
    // for the listener's removal.
    state = State_Closed;
    // self may hold the last reference; without this copy, resetting it below would destroy the
    // listener while its own method is still running.
    boost::shared_ptr<ZelConnectionListener> keep = self;
    CloseAcceptor();
    // Taken out before closing, so that the loop does not rely on Disconnect to shrink it.
    boost::shared_ptr<ZelConnection> p;
    p.swap(pending);
    if (p) p->Close();
    std::list<boost::shared_ptr<ZelConnection>> kids;
    kids.swap(children);
    for (const boost::shared_ptr<ZelConnection>& child : kids) child->Close();
    self.reset();
}
