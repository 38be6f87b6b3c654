// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <orutransport/connection/ZelConnectionObject.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>

class ZelTimer;

// Run on the network thread at each expiry; the result is ignored. A throw is logged and
// the timer keeps its schedule.
typedef boost::function<int(ZelTimer*)> ZelTimerHandler;

// A one-shot or periodic timer on the monotonic clock. Each expiry is scheduled from the
// previous expiry, so the period does not drift with the handler's run time.
class ORUTRANSPORT_API ZelTimer : public ZelConnectionObject {
public:
    enum State { State_Idle = 0, State_Initial = 1, State_Interval = 2 };

    // initial: milliseconds to the first expiry, negative for none; interval: period after
    // each expiry, negative for a one-shot timer. Calling thread of CreateTimer.
    ZelTimer(ZelConnectionEnv* environment, int32_t initial, int32_t interval, const ZelTimerHandler& handler);
    virtual ~ZelTimer();

    // Stops the timer: no further handler call. Network thread; may be called from the
    // handler and more than once.
    virtual void Close();

protected:
    // Arms the first wait; false when both values are negative or the wait cannot be armed.
    // Network thread, once, by the environment.
    virtual bool Init(boost::shared_ptr<ZelTimer>& ptr);

    friend class ZelConnectionEnv;

private:
    static void StaticTimerHandler(const boost::system::error_code& ec, boost::shared_ptr<ZelTimer> timer);
    void StartWait();

    int32_t state;
    int32_t initial;
    int32_t interval;
    ZelTimerHandler timerHandler;
    boost::asio::steady_timer timer;
    boost::shared_ptr<ZelTimer> self;  // from Init to Close
};
