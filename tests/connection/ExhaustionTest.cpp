#include "ConnTestSupport.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>

extern char** environ;

using namespace conntest;

namespace {

const char* const kChildVariable = "ORUTRANSPORT_FD_CHILD";

int HighestOpenFd() {
    int highest = 2;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 1024;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (fd > highest) highest = fd;
    }
    ::closedir(d);
    return highest;
}

}  // namespace

// Runs only inside the child that the test below starts, with a lowered descriptor limit.
TEST(ListenerExhaustion, ChildBody) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "runs in the child of WaitsAndRecovers";
    Log().Install();
    ZelConnectionBlockFactory factory;  // outlives the environment
    ZelConnectionEnv env;
    ASSERT_TRUE(env.Start());
    testsupport::Signal accepted;
    std::atomic<int> offered{0};
    uint16_t port = 0;
    ASSERT_NE(env.CreateListener(true, port, &factory,
                                 [&](ZelConnectionListener*, ZelConnection* c) {
                                     if (c == nullptr || offered++ == 0) return 0;
                                     accepted.Notify();
                                     return 1;
                                 }),
              0u);
    // One rejected connection first, closed as the next accept starts: the accept loop's code
    // paths have run once. UBSan verifies a dynamic type once and remembers it; verifying
    // needs a pipe, which cannot be made once the descriptors are gone.
    {
        RawPeer warm;
        ASSERT_TRUE(warm.Connect(port));
        ASSERT_TRUE(warm.WaitClosed());
        ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:StartAccept: in progress", 2));
    }
    // Its socket lingers until the peer's end; it must be gone before the descriptors are
    // counted, or it would free one behind the count.
    ASSERT_TRUE(Log().WaitCount("ZelConnectionLinger::StaticReadHandler: id="));

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = (rlim_t)HighestOpenFd() + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::open("/dev/null", O_RDONLY);
        if (fd < 0) break;
        fillers.push_back(fd);
    }
    ASSERT_GE(fillers.size(), 4u);
    // One descriptor for the peer; then none is left for the accept.
    ::close(fillers.back());
    fillers.pop_back();
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(Log().WaitCount(logtext::kAcceptOutOfDescriptors));

    // Waits between attempts instead of spinning.
    EXPECT_FALSE(Log().WaitCount(logtext::kAcceptOutOfDescriptors, 9,
                                 std::chrono::milliseconds(500)));
    const auto waits = Log().Times("ZelConnectionListener:FinishAccept: out of resources, err=24, next accept in 100 ms");
    ASSERT_GE(waits.size(), 3u);
    const auto tries = Log().Times(logtext::kAcceptOutOfDescriptors);
    for (std::size_t i = 1; i < tries.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(tries[i] - tries[i - 1]).count(), 99);

    // Recovers once descriptors are free again.
    for (int i = 0; i < 3; ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    EXPECT_TRUE(accepted.Wait());
    env.Stop();
    for (int fd : fillers) ::close(fd);
}

TEST(ListenerExhaustion, WaitsAndRecovers) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.push_back(*e);
    vars.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(&v[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=ListenerExhaustion.ChildBody";
    char* argv[] = {&exe[0], &filter[0], nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const bool ended = testsupport::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "child did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
