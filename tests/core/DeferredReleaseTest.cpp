/*
 * Checks that work handed to DeferredRelease runs in order on one other thread, and that
 * DeferredDelete, used as a shared_ptr deleter, moves a destruction there only when the releasing
 * thread is the object's own. The test object joins its thread when destroyed, so destroying it on
 * that thread would be a join with itself.
 */
#include "WaitFor.hpp"

#include <orutransport/DeferredRelease.hpp>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using orutransport::DeferredDelete;
using orutransport::DeferredRelease;

TEST(DeferredRelease, JobsRunInPostingOrderOnOneThreadThatIsNotTheCaller) {
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        DeferredRelease::Post([&, i] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // Drained before locking, since the jobs need the same mutex and would block while the test
    // held it.
    DeferredRelease::Drain();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(20u, order.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, order[i]);
    for (const std::thread::id& t : threads) {
        EXPECT_EQ(threads.front(), t);
        EXPECT_NE(std::this_thread::get_id(), t);
    }
}

// The case it exists for: the last reference goes on a thread that the destruction joins.
struct OwnsAThread {
    OwnsAThread() : worker(boost::make_shared<std::thread>()) {}
    ~OwnsAThread() {
        if (worker->joinable()) worker->join();
        destroyed->store(true);
    }
    // With no thread started, workerId is the default id, which equals that of no running thread,
    // so this answers false.
    bool IsOwnThread() const { return std::this_thread::get_id() == workerId; }

    boost::shared_ptr<std::thread> worker;
    std::thread::id workerId;
    // Shared, so that a test can keep a copy and read the flag after the object has gone.
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
};

TEST(DeferredRelease, LastReferenceReleasedOnTheObjectsOwnThreadIsDestroyedElsewhere) {
    boost::shared_ptr<OwnsAThread> object(new OwnsAThread(), DeferredDelete());
    const std::shared_ptr<std::atomic<bool>> destroyed = object->destroyed;
    std::atomic<bool> ready{false};
    OwnsAThread* raw = object.get();
    *raw->worker = std::thread([&ready, held = object]() mutable {
        while (!ready.load()) std::this_thread::yield();
        held.reset();  // the last reference, on the thread its destructor joins
    });
    // Set before ready is stored, so the worker sees it when it releases the object.
    raw->workerId = raw->worker->get_id();
    // The test gives up its reference first, which leaves the worker's as the last. From the store
    // on, raw may dangle.
    object.reset();
    ready.store(true);
    EXPECT_TRUE(testsupport::WaitFor([&] { return destroyed->load(); }));
}

TEST(DeferredRelease, ReleaseOnAnyOtherThreadRunsAtOnce) {
    boost::shared_ptr<OwnsAThread> object(new OwnsAThread(), DeferredDelete());
    const std::shared_ptr<std::atomic<bool>> destroyed = object->destroyed;
    object.reset();
    // Checked without waiting: the destructor has to have run inside reset.
    EXPECT_TRUE(destroyed->load());
}

}  // namespace
