#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// A child process started from a program path (the test binary itself through /proc/self/exe,
// or an example), with its stdout on a pipe that the parent reads line by line.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        Kill(SIGKILL);
        Wait();
        if (out_ >= 0) close(out_);
    }

    // Starts program with args; env entries ("NAME=value") are added to the environment.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<std::string> argStore{program};
        argStore.insert(argStore.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            std::vector<char*> argv;
            for (std::string& a : argStore) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        return true;
    }

    // Re-runs this test binary with only the named test, with env set: the child side of a
    // two-process test is a test of its own that looks at the environment.
    bool StartSelf(const std::string& testName, const std::vector<std::string>& env) {
        return Start("/proc/self/exe", {"--gtest_filter=" + testName, "--gtest_also_run_disabled_tests"}, env);
    }

    // The next line of the child's stdout, without its end; false at end of stream or deadline.
    bool ReadLine(std::string& line, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; answers the rest of that line.
    bool ReadUntil(const std::string& prefix, std::string& rest,
                   std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::string line;
        while (ReadLine(line, deadline)) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                rest = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }

    void Kill(int signal) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
    }

    // Stops the child (SIGSTOP) and waits until every thread of it has stopped: until then,
    // those that have not handled the signal yet still run. False if it did not stop by the
    // deadline, or ended instead.
    bool Stop(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        if (pid_ <= 0 || reaped_ || ::kill(pid_, SIGSTOP) != 0) return false;
        int status = 0;
        return Poll(WUNTRACED, deadline, status) && WIFSTOPPED(status);
    }

    // Waits for the child to end; answers its exit status as waitpid gives it, -1 if none.
    int Wait() {
        if (pid_ <= 0 || reaped_) return status_;
        if (waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
        return status_;
    }

    // Waits at most deadline for the child to end; false while it still runs.
    bool WaitExit(std::chrono::milliseconds deadline) {
        if (pid_ <= 0) return false;
        int status = 0;
        return reaped_ || Poll(0, deadline, status);
    }

    // Exit code when the child exited normally, else -1.
    int ExitCode() {
        const int s = Wait();
        return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }

    pid_t Pid() const { return pid_; }

private:
    // Polls waitpid with options until it reports the child (an end is kept as its status) or
    // the deadline passes; status is what it reported.
    bool Poll(int options, std::chrono::milliseconds deadline, int& status) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const pid_t got = waitpid(pid_, &status, options | WNOHANG);
            if (got == pid_) {
                if (!WIFSTOPPED(status)) {
                    status_ = status;
                    reaped_ = true;
                }
                return true;
            }
            if (got < 0 || std::chrono::steady_clock::now() >= end) return false;
            usleep(1000);  // poll interval, not a wait for an event
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// The value of an environment variable, or an empty text.
inline std::string EnvValue(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace testsupport
