// A peer of another user can neither call a registration nor pose as one. Runs its child under
// another uid, so it needs root; otherwise it is skipped.
#include "ComTestObjects.hpp"
#include "RawPeer.hpp"

#include <ChildProcess.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>

using namespace comtest;
using testsupport::EnvValue;

namespace {

constexpr uid_t kOtherUid = 65534;  // nobody
constexpr gid_t kOtherGid = 65534;

// This test binary re-run as the named child test under kOtherUid, its stdout on a pipe.
class OtherUserChild {
public:
    // SIGKILL needs no cooperation from a child that may still be in its long wait, and waitpid
    // then reaps it so no zombie stays behind. The test for a positive pid also covers a child
    // that never started: kill with -1 would signal every process root may reach.
    ~OtherUserChild() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    // True means only that the fork worked. If the child fails to change its ids or to exec, that
    // shows later, when ReadUntil meets end of stream.
    bool Start(const std::string& test, const std::vector<std::string>& env) {
        char self[PATH_MAX];
        // readlink writes no terminator, so one byte is held back for the one added below.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        self[n] = '\0';
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::string filter = "--gtest_filter=" + test;
        std::string disabled = "--gtest_also_run_disabled_tests";
        // putenv keeps the pointer it is given instead of copying, so the child needs writable
        // strings that stay alive until execv has taken over the environment.
        std::vector<std::string> envStore = env;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // The copy made by dup2 does not inherit O_CLOEXEC, so stdout survives execv while
            // both original pipe ends close.
            dup2(fds[1], STDOUT_FILENO);
            for (std::string& e : envStore) putenv(&e[0]);
            // setuid comes last because the groups and the gid can be changed only while still
            // root. _exit skips the exit handlers and stdio buffers inherited from the parent.
            if (setgroups(0, nullptr) != 0 || setgid(kOtherGid) != 0 || setuid(kOtherUid) != 0) _exit(126);
            char* argv[] = {self, &filter[0], &disabled[0], nullptr};
            execv(self, argv);
            _exit(127);
        }
        // Without this the parent would hold a write end itself and never see end of stream when
        // the child dies.
        close(fds[1]);
        out_ = fds[0];
        return true;
    }
    // Reads lines until one starts with prefix; the rest of it in rest.
    bool ReadUntil(const std::string& prefix, std::string& rest) {
        // Lines that do not match are consumed, which skips gtest's own output on the same pipe.
        // Callers must therefore ask for prefixes in the order the child prints them. For "RAW "
        // the line "RAW refused" leaves "refused".
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    rest = line.substr(prefix.size());
                    return true;
                }
                continue;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return false;
            char chunk[1024];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// As another user, aimed at the names of ORUCOM_TEST_NAME_UID: a lookup, then a raw class request.
TEST(DISABLED_OtherUserChild, Caller) {
    Apartment apartment;
    orucom::testing::SetNameUid(std::atoll(EnvValue("ORUCOM_TEST_NAME_UID").c_str()));
    const GUID clsid = ClsidFromText(EnvValue("ORUCOM_TEST_CLSID"));
    void* out = nullptr;
    Say("LOOKUP " + Hex(CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out)));
    // Past the client's own check: the server must refuse as well.
    RawPeer peer;
    // A failed connect and a missing or unusable reply both count as refused, since
    // RequestClassObject gives 0 for the latter.
    const bool answered = peer.Connect(clsid) && peer.RequestClassObject(clsid) != 0;
    Say(std::string("RAW ") + (answered ? "answered" : "refused"));
}

// As another user, registered under the names of ORUCOM_TEST_NAME_UID: posing as its server.
TEST(DISABLED_OtherUserChild, Impostor) {
    Apartment apartment;
    orucom::testing::SetNameUid(std::atoll(EnvValue("ORUCOM_TEST_NAME_UID").c_str()));
    DWORD cookie = 0;
    const HRESULT hr = CoRegisterClassObject(ClsidFromText(EnvValue("ORUCOM_TEST_CLSID")), new TestFactory,
                                             CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    Say("REGISTERED " + Hex(hr));
    // The registration must outlast the parent's lookup, so the child stays here until the fixture
    // kills it. The predicate is constantly false, so a spurious wakeup does not end the wait.
    std::mutex never;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(never);
    cv.wait_for(lock, std::chrono::seconds(120), [] { return false; });
}

class OtherUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child under another uid";
        LogCapture::Install();
        // Both tests wait for the same log text, so a line from an earlier one must not count.
        LogCapture::Instance().Clear();
    }
    std::vector<std::string> Env() const {
        // The child no longer runs under the parent's uid, so that uid is handed over as text for
        // SetNameUid.
        return {"ORUCOM_TEST_CLSID=" + ClsidText(clsid_), "ORUCOM_TEST_NAME_UID=" + std::to_string(geteuid())};
    }
    Apartment apartment_;
    GUID clsid_ = UniqueClsid();
    // Declared last and so destroyed first: the child is gone before the apartment is.
    OtherUserChild child_;
};

TEST_F(OtherUser, CannotCallARegistration) {
    TestFactory* factory = new TestFactory;
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(clsid_, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
    ASSERT_TRUE(child_.Start("DISABLED_OtherUserChild.Caller", Env()));
    std::string rest;
    ASSERT_TRUE(child_.ReadUntil("LOOKUP ", rest));
    EXPECT_EQ(rest, Hex(E_ACCESSDENIED));
    ASSERT_TRUE(child_.ReadUntil("RAW ", rest));
    EXPECT_EQ(rest, "refused");
    EXPECT_TRUE(LogCapture::Instance().WaitFor("refused a peer of another user"));
    // The test's reference and the registration's; the refused attempts left none behind.
    EXPECT_EQ(factory->Count(), 2u);
    ASSERT_EQ(CoRevokeClassObject(cookie), S_OK);
    factory->Release();
}

TEST_F(OtherUser, CannotPoseAsAServer) {
    ASSERT_TRUE(child_.Start("DISABLED_OtherUserChild.Impostor", Env()));
    std::string rest;
    ASSERT_TRUE(child_.ReadUntil("REGISTERED ", rest));
    // The impostor really is registered, so the refusal below is not just a missing server.
    ASSERT_EQ(rest, Hex(S_OK));
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoGetClassObject(clsid_, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(LogCapture::Instance().WaitFor("refused a peer of another user"));
}

}  // namespace
