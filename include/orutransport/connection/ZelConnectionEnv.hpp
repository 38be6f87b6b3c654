// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orutransport/connection/ZelConnectionConnector.hpp>
#include <orutransport/connection/ZelConnectionListener.hpp>
#include <orutransport/connection/ZelTimer.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class ZelConnectionFactory;
class ZelConnectionLinger;

// A job queued on the network thread.
typedef boost::function<void()> ZelJob;

// The root of the connection layer: one I/O loop, the network thread that runs it, the object
// id counter and the tables that own listeners, connectors and timers. Every completion handler
// of the layer runs on the network thread; after construction the layer's objects are touched
// there only.
class ORUTRANSPORT_API ZelConnectionEnv {
public:
    ZelConnectionEnv();
    // Stops the environment. On the network thread itself (the last owner let go inside a
    // callback) the stop finishes without joining; the thread frees the loop when it ends and
    // the release thread (orutransport::DeferredRelease) joins it.
    ~ZelConnectionEnv();

    ZelConnectionEnv(const ZelConnectionEnv&) = delete;
    ZelConnectionEnv& operator=(const ZelConnectionEnv&) = delete;

    // Starts the network thread; true when it runs (also when it already ran).
    // Host thread; not concurrently with Stop. Refused on the network thread of an earlier run.
    bool Start();

    // Closes every listener, connector and timer on the network thread, stops the loop and
    // joins the thread. Host thread: returns when the thread has ended. On the network thread:
    // closes and stops at once and returns without joining; the next Start, Stop or the
    // destructor joins. Idempotent.
    void Stop();

    // Queues a copy of the job on the network thread; never runs it inline. Any thread, no lock.
    // False (and the job never runs) while the environment is not running.
    bool Dispatch(const ZelJob& job);

    // Sets the one process-wide logger of the layer (not a per-environment value).
    static void SetLogger(orutransport::ZelLogger logger);

    // The create operations run on the calling thread and answer the new object's id, or 0.
    // The object is started by a job on the network thread; a create that overlaps Stop
    // leaves nothing behind.
    // port: in, the port to listen on (0: the system's choice); out, the port bound.
    uint64_t CreateListener(bool localOnly, uint16_t& port, ZelConnectionFactory* factory,
                            const ZelAcceptHandler& handler);
    uint64_t CreateConnector(std::string host, uint16_t port, ZelConnectionFactory* factory,
                             const ZelConnectHandler& handler, int32_t delayInitial, int32_t delayRetryMin,
                             int32_t delayRetryMax, int32_t timeoutInitial, int32_t timeoutReconnect);
    uint64_t CreateTimer(int32_t initial, int32_t interval, const ZelTimerHandler& handler);

    // Queue the close and removal of an object; dropped while not running. Any thread, no lock.
    void RemoveListener(uint64_t id);
    void RemoveConnector(uint64_t id);
    void RemoveTimer(uint64_t id);

    // Queues the end of a listener's accepting: its port is released at once, the connections
    // it accepted stay open until they close, and then the listener removes itself. Until then
    // a Stop or RemoveListener still closes it with its connections. Any thread, no lock;
    // dropped while not running.
    void RetireListener(uint64_t id);

    // The loop every I/O object of the layer is bound to.
    boost::asio::io_context& GetIoService();

    // True on the network thread of this environment while it runs.
    bool IsNetworkThread() const;

    // How long a closed connection's socket stays open, reading and discarding, for the peer to
    // end its side, so that what was written is not lost to a reset (ZelConnection::Close);
    // 0 closes at once. Stop closes lingering sockets at once. Any thread; applies to the
    // closes that follow.
    void SetLingerPeriod(int32_t milliseconds);
    int32_t GetLingerPeriod() const;

    static const int32_t kDefaultLingerPeriod = 5000;  // milliseconds

    // Writes "address:port" into out, for example "127.0.0.1:4000".
    static void StaticGetName(const boost::asio::ip::address& address, uint16_t port, std::string& out);

protected:
    // The next object id; never 0.
    uint32_t GetNextConnID();

    std::atomic<uint32_t> connIdCounter;  // the last id handed out

private:
    struct Core;
    typedef boost::asio::any_io_executor Work;  // tracks outstanding work while it lives
    enum InsertResult { Insert_Done, Insert_Stopping, Insert_IdInUse };

    static void StaticThreadFunc(boost::shared_ptr<Core> core);
    static int MainLoop(Core& core);
    static void RunLoop(Core& core);

    // The three kinds of object the environment owns: each names its class, its table and the
    // log texts of its create, init and remove operations, which are written once for all.
    struct ListenerKind;
    struct ConnectorKind;
    struct TimerKind;

    // Caller's thread: builds the object with make (a bad_alloc, or for a kind that says so any
    // exception, answers empty), logs it with logCreated, enters it and queues its init job.
    template <class Kind, class Make, class LogCreated>
    boost::shared_ptr<typename Kind::Object> Create(Make make, LogCreated logCreated);
    // Any thread: queues the remove job.
    template <class Kind>
    void Remove(uint64_t id);

    // Network thread.
    void CloseAllExecute();
    void StopExecute();
    template <class Kind>
    void InitExecute(uint64_t id);
    template <class Kind>
    void RemoveExecute(uint64_t id);
    void RetireListenerExecute(uint64_t id);

    // The sockets of closed connections that wait for their peer's end. Network thread.
    bool CanLinger() const;  // running, and called on the network thread
    void LingerAdd(const boost::shared_ptr<ZelConnectionLinger>& linger);
    void LingerRemove(const boost::shared_ptr<ZelConnectionLinger>& linger);
    void LingerCloseAll();

    template <class Kind>
    InsertResult Table_Insert(const boost::shared_ptr<typename Kind::Object>& object);
    template <class T>
    boost::shared_ptr<T> Table_Find(std::map<uint64_t, boost::shared_ptr<T>>& table, uint64_t id);
    template <class T>
    boost::shared_ptr<T> Table_Take(std::map<uint64_t, boost::shared_ptr<T>>& table, uint64_t id);

    // The loop and the state the network thread reads; shared with that thread so that
    // neither outlives the other while it runs.
    boost::shared_ptr<Core> core;
    std::thread netThread;
    std::unique_ptr<Work> work;  // from Start to StopExecute

    std::mutex mapMutex;  // guards the three tables and nothing else
    std::map<uint64_t, boost::shared_ptr<ZelConnectionListener>> listeners;
    std::map<uint64_t, boost::shared_ptr<ZelConnectionConnector>> connectors;
    std::map<uint64_t, boost::shared_ptr<ZelTimer>> timers;

    std::set<boost::shared_ptr<ZelConnectionLinger>> lingering;  // network thread only
    std::atomic<int32_t> lingerPeriod;  // milliseconds

    friend class ZelConnectionObject;
    friend class ZelConnectionLinger;
};
