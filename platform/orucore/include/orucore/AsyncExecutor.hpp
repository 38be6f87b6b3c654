// This is a public header file, it must only include public header files.
#pragma once

#include <orucore/Export.hpp>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace orucore {
namespace threads {

enum ThreadPriority {
    ThreadPriority_Idle = 0,
    ThreadPriority_Lowest = 1,
    ThreadPriority_BelowNormal = 2,
    ThreadPriority_Normal = 3,
    ThreadPriority_AboveNormal = 4,
    ThreadPriority_Highest = 5
};

// Runs posted jobs on threads of its own.
class ORUCORE_API AsyncExecutor {
public:
    typedef boost::function<void()> Job;

    virtual ~AsyncExecutor();

    // Copies the job and runs it exactly once, later, on a pool thread; never inside Post,
    // never blocking (the queue is unbounded), callable under any lock the job itself takes.
    // No order among jobs is promised. A job posted after Stop is dropped.
    // flags is reserved and always 0.
    virtual void Post(const Job& job, int32_t flags) = 0;
};

class ORUCORE_API AsyncThreadedExecutor : public AsyncExecutor {
public:
    // Stops taking jobs; jobs not yet started are dropped. Does not wait.
    virtual void Stop() = 0;
    // Waits until every pool thread has ended (each ran its fini hook). Once Join returns no job
    // runs or will run. Called from a pool thread itself it waits for the other threads only.
    // Before Stop it waits until somebody calls Stop.
    virtual void Join() = 0;
    virtual const std::string& GetName() const = 0;
};

// Called on the pool thread for an exception that escapes a job, init or fini; the worker goes
// on. what is the exception's what(), or "unknown exception". The default, also restored by a
// null hook, prints one line to stderr. Process-wide; a throw from the hook is swallowed.
typedef void (*JobExceptionHook)(const std::string& executorName, const char* what);
ORUCORE_API void SetJobExceptionHook(JobExceptionHook hook);

// A pool of `threads` threads named after `name` (cut to 15 characters). init runs on each thread
// before its first job, fini on each thread as it ends; either may be empty. The destructor stops
// and joins; releasing the last reference on a pool thread itself neither deadlocks nor touches
// freed memory. The priority is accepted and not applied. Throws std::invalid_argument when
// threads <= 0, std::system_error when a thread cannot be started.
ORUCORE_API boost::shared_ptr<AsyncThreadedExecutor> CreateAsyncThreadedExecutor(
    const std::string& name, int threads, ThreadPriority priority,
    const boost::function<void()>& init, const boost::function<void()>& fini);

}  // namespace threads
}  // namespace orucore
