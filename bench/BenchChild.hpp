#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace orubench {

// This program run again as the other end of a two-process run. The child's standard input is
// a control pipe: the child does its part, then waits until the pipe reaches its end (Release,
// or the parent's death) before it tears down, so that it never closes a connection that the
// parent still reads. Its standard output goes to the parent's standard error, leaving the
// parent's standard output to the result line. A reaper thread waits for the child's exit.
class BenchChild {
public:
    BenchChild() = default;
    BenchChild(const BenchChild&) = delete;
    BenchChild& operator=(const BenchChild&) = delete;
    // Releases the child and waits for it: a child ends by itself within its own deadline.
    ~BenchChild();

    // Main thread, once. Starts /proc/self/exe with args after the child command. onExit runs
    // once on the reaper thread when the child has exited; it must not block or call back into
    // this object. False when the pipes or the process could not be made.
    bool Start(const std::vector<std::string>& args, std::function<void()> onExit);
    // Becomes readable (at its end) once the child has exited: poll it beside a blocking wait.
    int ExitFd() const { return exitRead_; }
    // Any thread; idempotent. Closes the control pipe: the child finishes and exits.
    void Release();
    // Sends SIGKILL to a child that has not been reaped yet.
    void Kill();
    // Main thread. Waits for the exit; answers the exit code, 128 + the signal that ended the
    // child, or -1 when no child was started.
    int Wait();
    // Main thread. Release, then Wait; false with the reason in why unless the child exited 0.
    bool Finish(std::string& why);

    // In the child. Blocks until the parent releases it (standard input reaches its end) or the
    // deadline passes; true for a release.
    static bool WaitForRelease(std::chrono::steady_clock::duration deadline);

private:
    void ReapExecute(std::function<void()> onExit);

    pid_t pid_ = -1;
    int controlWrite_ = -1;
    int exitRead_ = -1;
    int exitWrite_ = -1;
    std::thread reaper_;
    std::mutex mutex_;
    bool reaped_ = false;  // under mutex_
    int status_ = -1;      // under mutex_
};

}  // namespace orubench
