// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <boost/function.hpp>

namespace orutransport {

// Hands the release of an object to the process's release thread. A transporter's destruction
// stops and joins the threads of its medium (a network thread, a pool of its own); when its
// last reference goes on one of those very threads (a callback held the transporter for its
// call), the destruction must run elsewhere or the thread would wait for itself. Every
// transport releases that way through this class, so no transport starts or detaches a thread
// of its own for it.
//
// Contract:
// - Post queues the job and returns; any thread, under any lock (it takes only its own).
// - Jobs run on the release thread one at a time, in the order they were posted, with no lock
//   of the library held. A job may block (join a thread, stop a pool), also waiting for the
//   thread that posted it to end; it must not wait for a job posted after it.
// - A job that throws is swallowed; the next job runs.
// - The release thread starts at the first Post and ends at process exit, after running every
//   job queued by then. A Post made after that, or when the thread cannot start, runs the job
//   on the posting thread.
class ORUTRANSPORT_API DeferredRelease {
public:
    typedef boost::function<void()> Job;

    static void Post(Job job);

    // Blocks until every job posted before the call has run. Never from a job.
    static void Drain();
};

// The deleter of a shared pointer to an object that says with `bool IsOwnThread()` whether
// the calling thread is one that its destruction joins: there the object is destroyed on the
// release thread, anywhere else at once.
struct DeferredDelete {
    template <class T>
    void operator()(T* object) const {
        if (object->IsOwnThread()) {
            DeferredRelease::Post([object] { delete object; });
        } else {
            delete object;
        }
    }
};

}  // namespace orutransport
