/*
 * Pins down how the threaded job pool behaves: its thread names, posting, per-thread init and fini
 * hooks, exception reports, stopping, and the release of its last reference on one of its own
 * threads. A typical test posts lambdas that capture locals by reference and waits on a Signal or
 * condition variable before it looks at results. Where the end state matters, it first joins or
 * drops the pool, after which the workers change nothing more. The exception tests collect reports
 * in a global list that a hook fills from the worker threads.
 */
#include <orucore/AsyncExecutor.hpp>

#include <WaitFor.hpp>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using orucore::threads::AsyncThreadedExecutor;
using orucore::threads::CreateAsyncThreadedExecutor;
using orucore::threads::SetJobExceptionHook;
using orucore::threads::ThreadPriority_Normal;
using testsupport::Signal;

namespace {

typedef boost::shared_ptr<AsyncThreadedExecutor> ExecutorPtr;

ExecutorPtr MakePool(const std::string& name, int threads, const boost::function<void()>& init = {},
                     const boost::function<void()>& fini = {}) {
    return CreateAsyncThreadedExecutor(name, threads, ThreadPriority_Normal, init, fini);
}

std::string CurrentThreadName() {
    // Linux names take at most 16 bytes with the terminator, so the buffer is ample. Zero filling
    // leaves an empty string should the call fail.
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    return buffer;
}

TEST(AsyncThreadedExecutorCreate, RejectsNonPositiveThreadCounts) {
    // 0 is the value just below the smallest valid count of 1, and INT_MIN is the extreme, where
    // even negating the count would overflow.
    for (int threads : {0, -1, INT_MIN}) {
        EXPECT_THROW(MakePool("bad", threads), std::invalid_argument) << threads;
    }
    ExecutorPtr pool = MakePool("good", 1);
    EXPECT_EQ(pool->GetName(), "good");
}

class AsyncThreadedExecutorName : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(AsyncThreadedExecutorName, PoolThreadsCarryTheNameCutTo15Characters) {
    std::mutex mutex;
    std::string seen;
    Signal ran;
    // Declared after everything the job captures and so destroyed before it: a worker still
    // leaving the job finds the mutex and the signal alive.
    ExecutorPtr pool = MakePool(GetParam().first, 1);
    pool->Post(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            seen = CurrentThreadName();
            ran.Notify();
        },
        0);
    ASSERT_TRUE(ran.Wait());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, GetParam().second);
}

// Linux refuses a thread name longer than 15 characters instead of shortening it, so the pool has
// to cut. The second case sits exactly on the limit and stays whole; "ComTransport Thread Pool"
// ends after "Th".
INSTANTIATE_TEST_SUITE_P(
    Names, AsyncThreadedExecutorName,
    ::testing::Values(std::make_pair(std::string("pool"), std::string("pool")),
                      std::make_pair(std::string("exactly 15 char"), std::string("exactly 15 char")),
                      std::make_pair(std::string("Loopback Transport Thread Pool"), std::string("Loopback Transp")),
                      std::make_pair(std::string("ComTransport Thread Pool"), std::string("ComTransport Th"))));

TEST(AsyncThreadedExecutorPost, NeverRunsTheJobInsidePostFromAHostThread) {
    ExecutorPtr pool = MakePool("inline host", 2);
    const std::thread::id poster = std::this_thread::get_id();
    std::mutex lockTheJobTakes;
    std::atomic<bool> ranOnPoster{false};
    Signal done;
    {
        // Stands for a caller that posts while holding a lock its job needs. A job run inside Post
        // would deadlock on it.
        std::lock_guard<std::mutex> lock(lockTheJobTakes);
        pool->Post(
            [&] {
                // Checked before locking so that an inline run fails the test instead of hanging it.
                if (std::this_thread::get_id() == poster) {
                    ranOnPoster = true;
                } else {
                    std::lock_guard<std::mutex> jobLock(lockTheJobTakes);
                }
                done.Notify();
            },
            0);
        // The job notifies only after it has had the lock, which is still held here, so a count
        // above 0 would mean it ran inline.
        EXPECT_EQ(done.Count(), 0);
    }
    ASSERT_TRUE(done.Wait());
    EXPECT_FALSE(ranOnPoster);
}

// With a single worker the inner job can start only once the outer one has returned. Run inside
// Post, it would read outerReturned while that is still false.
TEST(AsyncThreadedExecutorPost, NeverRunsTheJobInsidePostFromItsOwnOnlyThread) {
    ExecutorPtr pool = MakePool("inline pool", 1);
    std::atomic<bool> outerReturned{false};
    std::atomic<bool> innerSawOuterReturned{false};
    Signal done;
    pool->Post(
        [&] {
            pool->Post(
                [&] {
                    innerSawOuterReturned = outerReturned.load();
                    done.Notify();
                },
                0);
            outerReturned = true;
        },
        0);
    ASSERT_TRUE(done.Wait());
    EXPECT_TRUE(innerSawOuterReturned);
}

TEST(AsyncThreadedExecutorPost, RunsEveryJobExactlyOnceUnderConcurrentPosts) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 5000;
    constexpr int kJobs = kPosters * kPerPoster;
    // One counter per job, because a lost job and a doubled one would cancel out in the total.
    std::vector<std::atomic<int>> runs(kJobs);
    std::atomic<int> total{0};
    Signal allRan;

    ExecutorPtr pool = MakePool("exactly once", 4);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            // Each poster owns its own range of indices: poster 1 covers 5000 to 9999. Both p and
            // i are captured by value, since the loops change them while threads and jobs still
            // run.
            for (int i = p * kPerPoster; i < (p + 1) * kPerPoster; ++i) {
                pool->Post(
                    [&, i] {
                        runs[i].fetch_add(1);
                        // fetch_add returns the old value, so just the job that finds 19999
                        // signals, the last of 4 * 5000.
                        if (total.fetch_add(1) + 1 == kJobs) allRan.Notify();
                    },
                    0);
            }
        });
    }
    for (std::thread& poster : posters) poster.join();
    ASSERT_TRUE(allRan.Wait());
    // Dropping the pool ends its workers first, so a job wrongly run a second time would still be
    // counted below.
    pool.reset();

    EXPECT_EQ(total.load(), kJobs);
    int wrong = 0;
    for (int i = 0; i < kJobs; ++i) {
        if (runs[i].load() != 1) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
}

// Thread local, so a job learns whether init ran on its own worker and not merely on some worker.
thread_local bool t_initRan = false;

// Jobs that can only finish together: each waits until all have started, so every worker
// must have been woken for one, however quickly they were posted.
TEST(AsyncThreadedExecutorPost, WakesAsManySleepingWorkersAsJobsWait) {
    const int kThreads = 4;
    boost::shared_ptr<AsyncThreadedExecutor> pool =
        CreateAsyncThreadedExecutor("wake", kThreads, ThreadPriority_Normal, boost::function<void()>(), boost::function<void()>());
    // The same pool serves all rounds, so later ones meet workers that have already run jobs and
    // gone back to waiting.
    for (int round = 0; round < 20; ++round) {
        std::mutex mutex;
        std::condition_variable cv;
        int started = 0;
        int finished = 0;
        for (int i = 0; i < kThreads; ++i) {
            pool->Post([&] {
                std::unique_lock<std::mutex> lock(mutex);
                ++started;
                cv.notify_all();
                // Waiting gives up the mutex, which lets the other jobs add themselves to started.
                // A worker blocked here cannot take a second job, so four jobs need four awake
                // workers.
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kThreads; });
                ++finished;
                cv.notify_all();
            }, 0);
        }
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kThreads; }));
        ASSERT_EQ(kThreads, started);
    }
    pool->Stop();
    pool->Join();
}

TEST(AsyncThreadedExecutorHooks, InitBeforeTheFirstJobAndFiniAtTheEndOncePerThread) {
    constexpr int kThreads = 4;
    constexpr int kJobs = 400;
    std::mutex mutex;
    // Multisets keep repeats, so a hook that ran twice on one thread would raise the size instead
    // of going unnoticed.
    std::multiset<std::thread::id> inits;
    std::multiset<std::thread::id> finis;
    std::set<std::thread::id> jobThreads;
    std::atomic<int> jobsWithoutInit{0};
    std::atomic<int> jobsDone{0};
    Signal initsDone;

    ExecutorPtr pool = MakePool(
        "hooks", kThreads,
        [&] {
            t_initRan = true;
            std::lock_guard<std::mutex> lock(mutex);
            inits.insert(std::this_thread::get_id());
            initsDone.Notify();
        },
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            finis.insert(std::this_thread::get_id());
        });
    for (int i = 0; i < kJobs; ++i) {
        pool->Post(
            [&] {
                if (!t_initRan) ++jobsWithoutInit;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    jobThreads.insert(std::this_thread::get_id());
                }
                ++jobsDone;
            },
            0);
    }
    ASSERT_TRUE(testsupport::WaitFor([&] { return jobsDone.load() == kJobs; }));
    // Quick workers may finish all the jobs before another has even started, so the init hooks are
    // awaited separately.
    ASSERT_TRUE(initsDone.WaitCount(kThreads));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // No worker may end while the pool is still referenced.
        EXPECT_TRUE(finis.empty());
    }
    // Dropping the last reference joins the workers, so every fini is recorded afterwards. The
    // mutex must be free here, because the fini hook takes it and the join would otherwise never
    // finish.
    pool.reset();

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(jobsWithoutInit.load(), 0);
    EXPECT_EQ(inits.size(), static_cast<size_t>(kThreads));
    // Four entries and four distinct ids together mean once per thread; the next line asks the
    // same of fini by comparing whole multisets.
    EXPECT_EQ(std::set<std::thread::id>(inits.begin(), inits.end()).size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(finis, inits);
    for (const std::thread::id& id : jobThreads) EXPECT_EQ(inits.count(id), 1u);
    // Init must not have run on the thread that created the pool.
    EXPECT_EQ(inits.count(std::this_thread::get_id()), 0u);
}

struct Report {
    std::string executor;
    std::string what;
    bool operator==(const Report& other) const { return executor == other.executor && what == other.what; }
};

// Lets gtest print a failed comparison as readable text such as "throwing: boom".
std::ostream& operator<<(std::ostream& os, const Report& r) { return os << r.executor << ": " << r.what; }

// The hook is a plain function without user data, so its reports go to globals. Workers write them
// and the test reads them, hence the mutex.
std::mutex g_reportsMutex;
std::vector<Report> g_reports;

void RecordReport(const std::string& executor, const char* what) {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    // The text is copied into a string because the pointer may belong to an exception that is
    // destroyed soon after.
    g_reports.push_back(Report{executor, what});
}

// Takes and clears the list in one locked step, so a report that arrives meanwhile belongs wholly
// to this call or to the next.
std::vector<Report> TakeReports() {
    std::lock_guard<std::mutex> lock(g_reportsMutex);
    std::vector<Report> reports;
    reports.swap(g_reports);
    return reports;
}

class AsyncThreadedExecutorException : public ::testing::Test {
protected:
    void SetUp() override {
        // Throws away what an earlier test may have left, so the comparisons can expect exact
        // lists.
        TakeReports();
        SetJobExceptionHook(&RecordReport);
    }
    void TearDown() override { SetJobExceptionHook(nullptr); }
};

TEST_F(AsyncThreadedExecutorException, IsReportedAndTheWorkerGoesOn) {
    ExecutorPtr pool = MakePool("throwing", 1);
    Signal lastRan;
    pool->Post(AsyncThreadedExecutor::Job(), 0);  // empty: ignored, nothing to report
    // Each job posts the next one before it throws, so on the single worker the next one runs
    // only after the previous throw was caught and reported.
    pool->Post(
        [&] {
            pool->Post(
                [&] {
                    pool->Post([&] { lastRan.Notify(); }, 0);
                    // An int carries no what() text, so this one is expected as "unknown
                    // exception". The job posted just before it signals only after both throws
                    // have been dealt with.
                    throw 42;
                },
                0);
            throw std::runtime_error("boom");
        },
        0);
    ASSERT_TRUE(lastRan.Wait());
    EXPECT_EQ(TakeReports(), (std::vector<Report>{{"throwing", "boom"}, {"throwing", "unknown exception"}}));
}

TEST_F(AsyncThreadedExecutorException, FromInitOrFiniIsReportedAndThePoolStillRuns) {
    ExecutorPtr pool = MakePool(
        "throwing hooks", 1, [] { throw std::runtime_error("init failed"); },
        [] { throw std::runtime_error("fini failed"); });
    Signal ran;
    pool->Post([&] { ran.Notify(); }, 0);
    ASSERT_TRUE(ran.Wait());
    // The fini hook runs as the worker ends, so the pool has to be gone before the reports are
    // read.
    pool.reset();
    EXPECT_EQ(TakeReports(),
              (std::vector<Report>{{"throwing hooks", "init failed"}, {"throwing hooks", "fini failed"}}));
}

// Outside the fixture, so no hook is installed and the default output is what gets tested.
TEST(AsyncThreadedExecutorExceptionDefault, GoesToStderr) {
    ExecutorPtr pool = MakePool("stderr pool", 1);
    Signal nextRan;
    ::testing::internal::CaptureStderr();
    pool->Post(
        [&] {
            // Posted before the throw: on the single worker it runs only after the exception has
            // been handled, so the text is printed by then.
            pool->Post([&] { nextRan.Notify(); }, 0);
            throw std::runtime_error("boom to stderr");
        },
        0);
    const bool ran = nextRan.Wait();
    // The capture is ended before the first assertion, because a failing ASSERT returns at once
    // and would leave stderr redirected.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran);
    EXPECT_NE(printed.find("stderr pool"), std::string::npos) << printed;
    EXPECT_NE(printed.find("boom to stderr"), std::string::npos) << printed;
}

TEST(AsyncThreadedExecutorStop, DropsQueuedAndLaterJobsAndJoinWaitsForRunningOnes) {
    constexpr int kThreads = 2;
    std::atomic<int> ran{0};
    std::atomic<int> finis{0};
    Signal started;
    Signal gate;
    ExecutorPtr pool = MakePool("stop", kThreads, {}, [&] { ++finis; });

    for (int i = 0; i < kThreads; ++i) {
        pool->Post(
            [&] {
                started.Notify();
                gate.Wait();
                ++ran;
            },
            0);
    }
    // Both workers must be inside a gated job first, otherwise one of the jobs posted next could
    // run before Stop.
    ASSERT_TRUE(started.WaitCount(kThreads));
    for (int i = 0; i < 5; ++i) pool->Post([&] { ++ran; }, 0);  // queued behind busy threads

    pool->Stop();  // must return while both jobs are still blocked
    pool->Post([&] { ++ran; }, 0);
    EXPECT_EQ(finis.load(), 0);

    gate.Notify();
    pool->Join();
    // Just the two gated jobs count. Had the five queued ones and the one posted after Stop run
    // too, this would be 8.
    EXPECT_EQ(ran.load(), kThreads);
    EXPECT_EQ(finis.load(), kThreads);

    // Repeating Join and Stop and posting to a joined pool must all be harmless and leave both
    // counts as they are.
    pool->Join();
    pool->Stop();
    pool->Post([&] { ++ran; }, 0);
    pool.reset();
    EXPECT_EQ(ran.load(), kThreads);
    EXPECT_EQ(finis.load(), kThreads);
}

// Probe and Owner refer to each other; a shared_ptr member needs only the declared name.
struct Owner;

// What a transporter looks like to its callback pool: it owns the pool, and jobs hold it strongly.
struct Probe {
    // Guards poolThreads and ownerDestroyedOn, which are written on pool threads.
    std::mutex mutex;
    std::set<std::thread::id> poolThreads;
    std::thread::id ownerDestroyedOn;
    // -1 means not recorded yet, since 0 is the expected result for a pool of one thread.
    int finisWhenPoolWasReleased = -1;
    std::atomic<int> finis{0};
    Signal finiDone;
    Signal ownerGone;
    Signal release;
    std::shared_ptr<Owner> parked;  // the owner's last reference, for a job to drop
};

struct Owner {
    ExecutorPtr pool;
    std::shared_ptr<Probe> probe;
    ~Owner() {
        {
            // Held just for this write. The reset below joins the other workers, and one still in
            // its init hook needs this mutex to get on.
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->ownerDestroyedOn = std::this_thread::get_id();
        }
        // Released by hand and not left to the member's destructor, so that the fini count can be
        // taken right after the pool has let go.
        pool.reset();
        probe->finisWhenPoolWasReleased = probe->finis.load();
        probe->ownerGone.Notify();
    }
};

struct LastReleaseCase {
    int threads;
    bool insideJob;  // dropped by the job's body, else by the destruction of the finished job
};

std::ostream& operator<<(std::ostream& os, const LastReleaseCase& c) {
    return os << c.threads << " threads, " << (c.insideJob ? "inside the job" : "with the finished job");
}

class AsyncThreadedExecutorLastRelease : public ::testing::TestWithParam<LastReleaseCase> {};

TEST_P(AsyncThreadedExecutorLastRelease, OnAPoolThreadNeitherJoinsItselfNorTouchesFreedMemory) {
    const LastReleaseCase c = GetParam();
    // Everything the pool threads touch is shared, so nothing dangles when this test returns
    // before the detached thread has quite ended.
    auto probe = std::make_shared<Probe>();
    auto owner = std::make_shared<Owner>();
    owner->probe = probe;
    // The hooks capture probe and not owner: the owner holds the pool, so a hook holding the owner
    // would form a cycle that keeps both alive.
    owner->pool = MakePool(
        "last release", c.threads,
        [probe] {
            std::lock_guard<std::mutex> lock(probe->mutex);
            probe->poolThreads.insert(std::this_thread::get_id());
        },
        [probe] {
            ++probe->finis;
            probe->finiDone.Notify();
        });

    if (c.insideJob) {
        probe->parked = owner;
        owner->pool->Post(
            [probe] {
                probe->release.Wait();
                std::shared_ptr<Owner> last;
                // Emptying parked first means the owner's destructor, which works on the same
                // probe, runs from the local reference alone.
                last.swap(probe->parked);
                last.reset();
            },
            0);
    } else {
        // The job's own capture becomes the last reference, so the owner dies when the pool
        // destroys the job after its body has returned.
        owner->pool->Post([owner] { owner->probe->release.Wait(); }, 0);
    }
    // The job is still held at release while the test gives up its reference, so the last one is
    // certain to be dropped on a pool thread.
    owner.reset();
    probe->release.Notify();

    ASSERT_TRUE(probe->ownerGone.Wait());
    // ownerGone is signalled from inside the owner's destructor, before the releasing thread has
    // reached its own fini, so that one needs a separate wait.
    ASSERT_TRUE(probe->finiDone.WaitCount(c.threads));
    std::lock_guard<std::mutex> lock(probe->mutex);
    EXPECT_EQ(probe->poolThreads.size(), static_cast<size_t>(c.threads));
    EXPECT_EQ(probe->poolThreads.count(probe->ownerDestroyedOn), 1u);
    // The other threads were joined, so they had ended; the releasing thread ends afterwards.
    EXPECT_EQ(probe->finisWhenPoolWasReleased, c.threads - 1);
}

// One thread leaves no other worker to join, three add siblings that must be joined; each count is
// tried with both ways of dropping the owner.
INSTANTIATE_TEST_SUITE_P(Cases, AsyncThreadedExecutorLastRelease,
                         ::testing::Values(LastReleaseCase{1, false}, LastReleaseCase{3, false},
                                           LastReleaseCase{1, true}, LastReleaseCase{3, true}),
                         [](const ::testing::TestParamInfo<LastReleaseCase>& param_info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so the printed form with its spaces will not do. Three threads
                             // inside the job become "3ThreadsInsideTheJob".
                             return std::to_string(param_info.param.threads) + "Threads" +
                                    (param_info.param.insideJob ? "InsideTheJob" : "WithTheFinishedJob");
                         });

}  // namespace
