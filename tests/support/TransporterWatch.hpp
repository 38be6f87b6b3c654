#pragma once

#include "WaitFor.hpp"

#include <orutransport/Interfaces.hpp>

#include <orucore/AsyncExecutor.hpp>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>

namespace testsupport {

// The transporter's callback executor when it is a pool of threads, else empty.
inline boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> PoolOf(orutransport::Transporter& transporter) {
    return boost::dynamic_pointer_cast<orucore::threads::AsyncThreadedExecutor>(transporter.GetCallbackExecutor());
}

// Follows one transporter to the end of its destruction, wherever that runs: on the test thread,
// on one of its callback threads (a job held the last reference, and the pool then detaches that
// thread), or on the release thread (a destruction that would begin on a transport's own
// network thread goes there, orutransport::DeferredRelease). Once Release has answered
// true no code of the transporter runs any more, so the test's own objects may go.
//
// Test thread only.
class TransporterWatch {
public:
    TransporterWatch() = default;
    TransporterWatch(const TransporterWatch&) = delete;
    TransporterWatch& operator=(const TransporterWatch&) = delete;

    // Call while the test still holds the transporter. Leaves a token in its listener registry
    // under an event number that never fires: the token goes when the registry goes, at the
    // very end of the destruction. Keeps pool (by default the transporter's own callback pool)
    // so that Release joins its threads here; pass an empty pool where the test is about the
    // pool's last reference going on one of its own threads.
    void Watch(const boost::shared_ptr<orutransport::Transporter>& transporter,
               const boost::shared_ptr<orucore::threads::AsyncThreadedExecutor>& pool) {
        transporter_ = transporter;
        const boost::shared_ptr<int> token = boost::make_shared<int>(0);
        token_ = token;
        transporter->AddListener(static_cast<orutransport::TransportEvent>(0), boost::any(token), nullptr);
        pool_ = pool;
    }
    void Watch(const boost::shared_ptr<orutransport::Transporter>& transporter) {
        Watch(transporter, PoolOf(*transporter));
    }

    // Drops the test's reference (transporter may be empty already), waits until the
    // transporter is gone and its registry destroyed, then stops and joins the kept pool, whose
    // queued jobs (they hold the transporter weakly) are dropped. False when the deadline passed
    // first: something still holds the transporter.
    template <class T>
    bool Release(boost::shared_ptr<T>& transporter, std::chrono::milliseconds deadline = kDefaultDeadline) {
        transporter.reset();
        return WaitEnd(deadline);
    }
    // The same for a test that no longer holds the transporter itself.
    bool WaitEnd(std::chrono::milliseconds deadline = kDefaultDeadline) {
        const bool ended = WaitFor([this] { return transporter_.expired() && token_.expired(); }, deadline);
        if (pool_) {
            pool_->Stop();
            pool_->Join();
            pool_.reset();
        }
        return ended;
    }

private:
    boost::weak_ptr<orutransport::Transporter> transporter_;
    boost::weak_ptr<int> token_;
    boost::shared_ptr<orucore::threads::AsyncThreadedExecutor> pool_;
};

}  // namespace testsupport
