/*
 * Calls a handler after an initial delay, at a fixed interval, or both, using a timer on the
 * environment's io service. Init arms the first wait, and each expiry runs the handler and arms
 * the next wait if there is an interval. The state tells a live expiry from one that was closed
 * meanwhile. The timer owns itself through self, even after a single expiry, until Close is
 * called.
 */
#include <orutransport/connection/ZelTimer.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <cassert>
#include <chrono>
#include <exception>

ZelTimer::ZelTimer(ZelConnectionEnv* environment, int32_t initialMs, int32_t intervalMs,
                   const ZelTimerHandler& handler)
    : ZelConnectionObject(environment),
      state(State_Idle),
      initial(initialMs),
      interval(intervalMs),
      timerHandler(handler),
      timer(environment->GetIoService()) {
    ZelConnectionLog("ZelTimer:ctor: id=%lu, initial=%ld, interval=%ld, state=%d", (unsigned long)id, (long)initial,
                     (long)interval, (int)state);
}

ZelTimer::~ZelTimer() {
    ZelConnectionLog("ZelTimer:dtor: id=%lu, initial=%ld, interval=%ld, state=%d", (unsigned long)id, (long)initial,
                     (long)interval, (int)state);
    ZelTimer::Close();
}

void ZelTimer::StartWait() {
    boost::shared_ptr<ZelTimer> keep = self;
    timer.async_wait([keep](const boost::system::error_code& ec) { StaticTimerHandler(ec, keep); });
}

bool ZelTimer::Init(boost::shared_ptr<ZelTimer>& ptr) {
    assert(env->IsNetworkThread());
    self = ptr;
    try {
        // A negative value means not used. Initial 500 with interval 1000 fires at about 500, 1500
        // and 2500 ms; initial -1 with interval 1000 fires first at 1000. With both negative Init
        // returns false, but self is already set, so Close is still needed to let the timer go.
        if (initial >= 0) {
            state = State_Initial;
            timer.expires_after(std::chrono::milliseconds(initial));
        } else if (interval >= 0) {
            state = State_Interval;
            timer.expires_after(std::chrono::milliseconds(interval));
        }
        if (state == State_Idle) return false;
        StartWait();
        return true;
    } catch (const std::exception&) {
        ZelConnectionLog("ZelTimer::Init exception while registering timer");
        state = State_Idle;
        return false;
    }
}

void ZelTimer::StaticTimerHandler(const boost::system::error_code& ec, boost::shared_ptr<ZelTimer> t) {
    ZelConnectionLog("ZelTimer:StaticTimerHandler: called for env=%x, ec=%d, timer=%x", (unsigned)(uintptr_t)t->env,
                     ec.value(), (unsigned)(uintptr_t)t.get());
    if (t->state == State_Idle) return;  // closed; this is the cancelled wait
    // Idle already while the handler runs, so the state cannot show a Close made from there; the
    // test of self after the handler does.
    t->state = State_Idle;
    if (!t->timerHandler.empty()) {
        try {
            t->timerHandler(t.get());
        } catch (const std::exception& e) {
            ZelConnectionLog("ZelTimer:StaticTimerHandler: exception in timer handler, id=%lu: %s", (unsigned long)t->id,
                             e.what());
        } catch (...) {
            ZelConnectionLog("ZelTimer:StaticTimerHandler: exception in timer handler, id=%lu", (unsigned long)t->id);
        }
    }
    // Closed inside the handler: no further expiry.
    if (t->interval < 0 || !t->self) return;
    try {
        t->state = State_Interval;
        // From the previous expiry, not from now: neither the handler's run time nor a late
        // completion shifts the period.
        t->timer.expires_at(t->timer.expiry() + std::chrono::milliseconds(t->interval));
        t->StartWait();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelTimer::StaticTimerHandler exception while registering timer");
        t->state = State_Idle;
    }
}

void ZelTimer::Close() {
    ZelConnectionLog("ZelTimer::Close: id=%lu, initial=%ld, interval=%ld, state=%d", (unsigned long)id, (long)initial,
                     (long)interval, (int)state);
    // Set before the cancel, and needed besides it: a wait that has already expired can no longer
    // be cancelled, and its completion is turned away by this state alone.
    state = State_Idle;
    try {
        timer.cancel();
    } catch (const std::exception&) {
        ZelConnectionLog("ZelTimer::Close exception while cancelling timer");
    }
    boost::shared_ptr<ZelTimer> last;
    last.swap(self);  // may be the last reference: released after the member is cleared
}
