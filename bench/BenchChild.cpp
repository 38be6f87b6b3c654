/*
 * Runs this program a second time as a child process and follows it to its exit over two pipes.
 * The child has the read end of the control pipe as its standard input, so closing the parent's
 * write end is the release signal. Both ends of the exit pipe stay in the parent, where the reaper
 * thread closes the write end once it has stored the status. Wait joins that thread before it
 * reads the status.
 */
#include "BenchChild.hpp"

#include "BenchOptions.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orubench {

BenchChild::~BenchChild() {
    // Releasing comes first: Wait joins the reaper, which a child still waiting on its standard
    // input would hold up until its own deadline.
    Release();
    Wait();
    if (exitRead_ >= 0) close(exitRead_);
}

bool BenchChild::Start(const std::vector<std::string>& args, std::function<void()> onExit) {
    int control[2];
    int exited[2];
    // Close-on-exec everywhere: the child gets the control pipe only as its standard input.
    if (pipe2(control, O_CLOEXEC) != 0) return false;
    if (pipe2(exited, O_CLOEXEC) != 0) {
        close(control[0]);
        close(control[1]);
        return false;
    }
    std::vector<std::string> store{"/proc/self/exe", kChildCommand};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of store, so store must be complete by now and outlive
    // the spawn.
    for (std::string& a : store) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not inherit close-on-exec, so it survives the exec while the
    // original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    // posix_spawn rather than fork: the parent already runs transport threads and may be large.
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(control[0]);
    if (rc != 0) {
        close(control[1]);
        close(exited[0]);
        close(exited[1]);
        return false;
    }
    pid_ = pid;
    controlWrite_ = control[1];
    exitRead_ = exited[0];
    exitWrite_ = exited[1];
    // Started last, because the reaper reads pid_ and exitWrite_ without the lock.
    reaper_ = std::thread(&BenchChild::ReapExecute, this, std::move(onExit));
    return true;
}

void BenchChild::ReapExecute(std::function<void()> onExit) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reaped_ = true;
        if (got != pid_) {
            status_ = -1;
        } else if (WIFEXITED(status)) {
            status_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            status_ = 128 + WTERMSIG(status);
        } else {
            status_ = -1;
        }
    }
    if (onExit) onExit();
    // Closing the write end is what wakes a poll on ExitFd.
    close(exitWrite_);
}

void BenchChild::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (controlWrite_ >= 0) {
        close(controlWrite_);
        controlWrite_ = -1;
    }
}

void BenchChild::Kill() {
    // Under the lock, so that the pid cannot have been reaped (and reused) in between.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

int BenchChild::Wait() {
    if (pid_ <= 0) return -1;
    // A second call, such as the destructor's after Finish, finds nothing to join and returns the
    // stored status.
    if (reaper_.joinable()) reaper_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

bool BenchChild::Finish(std::string& why) {
    Release();
    const int code = Wait();
    if (code == 0) return true;
    why = "the child process ended with status " + std::to_string(code);
    return false;
}

bool BenchChild::WaitForRelease(std::chrono::steady_clock::duration deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        // Recomputed on each pass, so interrupted polls and stray input do not extend the
        // deadline; less than a whole millisecond left counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[256];
        // The bytes are dropped, as only the end of the input matters; a lasting read error also
        // counts as a release.
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
    }
}

}  // namespace orubench
