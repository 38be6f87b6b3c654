// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <orutransport/connection/ZelConnectionObject.hpp>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <string>

class ZelConnection;
class ZelConnectionConnector;
class ZelConnectionFactory;

// Asked on the network thread about each new connection (socket options set, names known,
// not yet started): non-zero keeps it, zero rejects it (a failed attempt); a throw counts as
// zero. It may install the connection's callbacks, and may close the connection or the
// connector. Called with a null connection when the connector gives up while it owes the
// handler an answer (a retry was armed since the handler was last called); result ignored.
// Never called after Close.
typedef boost::function<int(ZelConnectionConnector*, ZelConnection*)> ZelConnectHandler;

// Makes and keeps one outgoing TCP connection: resolves the host, connects to its first IPv4
// address, and retries after doubling delays within its time limits (monotonic clock).
// Constructed on the thread that calls CreateConnector; afterwards network thread only.
class ORUTRANSPORT_API ZelConnectionConnector : public ZelConnectionParent {
public:
    enum State {
        State_Created = 1,
        State_Scheduling = 2,
        State_Waiting = 3,
        State_Resolving = 4,
        State_Resolved = 5,
        State_Connecting = 6,
        State_Connected = 7,
        State_Idle = 8,
        State_Closed = 9
    };
    enum AttemptReason { Reason_NewSeries = 1, Reason_Error = 2, Reason_GraveError = 3 };

    // All durations in milliseconds. delayInitial: wait before the first attempt of a series
    // (negative: none). delayRetryMin: wait after the first error, doubled for each further
    // one up to delayRetryMax (0: at once; negative: no retry). timeoutInitial and
    // timeoutReconnect: time limit from the series start before and after a connection was
    // kept (positive: the limit; 0: no retry after an error; negative: no limit).
    ZelConnectionConnector(ZelConnectionEnv* environment, std::string hostName, uint16_t peerPort,
                           ZelConnectionFactory* connectionFactory, const ZelConnectHandler& handler,
                           int32_t delayInitialMs, int32_t delayRetryMinMs, int32_t delayRetryMaxMs,
                           int32_t timeoutInitialMs, int32_t timeoutReconnectMs);
    virtual ~ZelConnectionConnector();

    // Cancels what is outstanding and closes the current connection. Network thread; idempotent.
    virtual void Close();

    // "address:port" of the last resolve. Network thread.
    const char* GetConnectName() const;
    // Network thread.
    void ClearErrorCount() { errorCount = 0; }
    uint64_t GetCount() const { return count; }

    // The wait after the errorCount-th error since the last reset: delayRetryMin doubled
    // errorCount - 1 times, capped at delayRetryMax (the first error waits delayRetryMin even
    // when the cap is smaller); delayRetryMin itself when it is not positive. Overflow-free.
    static int32_t RetryDelay(int32_t errors, int32_t retryMin, int32_t retryMax);

protected:
    virtual void Disconnect(ZelConnection* connection) override;
    // Starts the first series; true when a retry is armed or the connector went idle at once.
    // Network thread, by the environment.
    virtual bool Init(boost::shared_ptr<ZelConnectionConnector>& ptr);

    friend class ZelConnectionEnv;

private:
    typedef boost::asio::ip::tcp::resolver::results_type Results;

    // attempt: the generation a completion belongs to; completions of a superseded wait or
    // connect are ignored.
    static void StaticConnectHandler(const boost::system::error_code& ec, uint64_t attempt,
                                     boost::shared_ptr<ZelConnectionConnector> connector);
    static void StaticResolveHandler(const boost::system::error_code& ec, Results results,
                                     boost::shared_ptr<ZelConnectionConnector> connector);
    void ScheduleAttempt(AttemptReason reason);
    void GoIdle();
    bool StartResolve(const boost::system::error_code& ec);
    bool FinishResolve(const boost::system::error_code& ec, const Results& results);
    bool StartConnect();
    bool FinishConnect(const boost::system::error_code& ec);

    bool resetErrorsOnConnect;
    bool cleanCloseIsError;
    ZelConnectHandler connectHandler;
    uint64_t count;
    std::string host;
    boost::asio::ip::address address;
    uint16_t port;
    int32_t state;
    std::string name;
    ZelConnectionFactory* factory;  // not owned
    int32_t delayInitial;
    int32_t delayRetryMin;
    int32_t delayRetryMax;
    int32_t timeoutInitial;
    int32_t timeoutReconnect;
    int32_t errorCount;
    boost::shared_ptr<ZelConnection> current;
    bool notifyOnIdle;
    bool everConnected;
    uint64_t generation;
    boost::asio::steady_timer retryTimer;
    boost::asio::ip::tcp::resolver resolver;
    std::chrono::steady_clock::time_point seriesStart;
    boost::shared_ptr<ZelConnectionConnector> self;  // from Init to Close
};
