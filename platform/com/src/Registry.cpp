/*
 * Publishes class objects to other processes of the same user and finds them again. Registering
 * binds a socket whose name comes from the user id and the class id, and starts a thread that
 * accepts connections on it. Looking up tries this process's own table first and connects to that
 * name otherwise. The table, its cookies and each registration's object are guarded by one mutex,
 * which is released before calls that may run the object's own code, such as QueryInterface and
 * Release.
 */
#include "Registry.hpp"

#include "Apartment.hpp"
#include "Connection.hpp"
#include "Log.hpp"
#include "TestHooks.hpp"

#include <orucom/Runtime.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace orucom {
namespace detail {

// clsid and listenFd are set before the accept thread starts, so that thread reads them without
// the lock. acceptThread must be joined before the last reference goes, because destroying a
// joinable std::thread terminates the process.
class Registration {
public:
    CLSID clsid{};
    DWORD cookie = 0;
    int listenFd = -1;
    std::thread acceptThread;
    // Guarded by the registry's mutex; null once revoked.
    IUnknown* object = nullptr;
};

namespace {

// Signed and 64 bits wide, so that each user id fits beside the negative value that stands for our
// own.
std::atomic<int64_t> g_nameUid{-1};

// The registrations of this process. Never destroyed: accept threads and connections may still
// look here while the process exits.
struct Registry {
    std::mutex mutex;
    std::map<DWORD, std::shared_ptr<Registration>> byCookie;
    DWORD nextCookie = 1;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

uid_t NameUid() {
    const int64_t uid = g_nameUid.load();
    return uid < 0 ? geteuid() : static_cast<uid_t>(uid);
}

// The abstract-namespace address of rclsid: the kernel drops the name with the last socket
// bound to it, so a dead process leaves nothing behind.
socklen_t MakeAddress(const CLSID& rclsid, sockaddr_un& address) {
    const std::string name = testing::SocketName(rclsid);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // The zero left at sun_path[0] makes the name abstract. The length must be exact, since
    // trailing zeros would count as part of such a name. For user 1000 the name has 7 + 4 + 1 + 36
    // = 48 characters, so the length is 2 + 1 + 48 = 51.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// The caller holds the registry's mutex. An entry found here still has its object, since
// CoRevokeClassObject erases the entry and nulls the object under one lock.
std::shared_ptr<Registration> FindLive(const CLSID& rclsid) {
    for (const auto& entry : TheRegistry().byCookie) {
        if (entry.second->clsid == rclsid) return entry.second;
    }
    return nullptr;
}

// Accepts the connections of one registration until CoRevokeClassObject shuts its socket down.
void AcceptLoop(std::shared_ptr<Registration> registration) {
    for (;;) {
        const int fd = accept4(registration->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                Log("orucom: accept failed (%s), waiting before the next one", std::strerror(errno));
                // Back off: the pending connection would make the next accept fail at once.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            return;  // shut down by revocation
        }
        // Abstract names carry no file permissions, so a process of another user can connect; it
        // is turned away before a Connection starts.
        if (!PeerIsSameUser(fd)) {
            close(fd);
            continue;
        }
        Connection::Start(fd, registration);
    }
}

}  // namespace

std::string GuidText(const GUID& g) {
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

IUnknown* LiveClassObject(const std::weak_ptr<Registration>& weak, const CLSID& rclsid) {
    const std::shared_ptr<Registration> registration = weak.lock();
    if (!registration) return nullptr;
    std::lock_guard<std::mutex> lock(TheRegistry().mutex);
    if (!registration->object || registration->clsid != rclsid) return nullptr;
    // Counted while the mutex is held; otherwise a revocation could release the last reference
    // between the test and this call.
    registration->object->AddRef();
    return registration->object;
}

}  // namespace detail

using namespace detail;

HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister) {
    if (!lpdwRegister || !pUnk) return E_POINTER;
    *lpdwRegister = 0;
    if (dwClsContext != CLSCTX_LOCAL_SERVER || flags != REGCLS_MULTIPLEUSE) return E_INVALIDARG;
    if (!InApartment()) return CO_E_NOTINITIALIZED;

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return E_OUTOFMEMORY;
    sockaddr_un address;
    const socklen_t length = MakeAddress(rclsid, address);
    // The kernel's name table is the one registry shared by every process of the machine.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved first because close may overwrite errno. EADDRINUSE means that the name is already
        // bound, by this process or another.
        const int error = errno;
        close(fd);
        return error == EADDRINUSE ? CO_E_OBJISREG : E_FAIL;
    }
    if (listen(fd, SOMAXCONN) != 0) {
        close(fd);
        return E_FAIL;
    }

    auto registration = std::make_shared<Registration>();
    registration->clsid = rclsid;
    registration->listenFd = fd;
    registration->object = pUnk;
    pUnk->AddRef();
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // std::thread throws when no thread can be started. A null object then marks the failure,
        // and the cleanup waits until the mutex is free.
        try {
            registration->acceptThread = std::thread(AcceptLoop, registration);
        } catch (const std::system_error&) {
            registration->object = nullptr;
        }
        if (registration->object) {
            registration->cookie = registry.nextCookie++;
            // 0 is what the caller sees on failure, so the counter skips it when it wraps.
            if (registry.nextCookie == 0) registry.nextCookie = 1;
            registry.byCookie[registration->cookie] = registration;
        }
    }
    if (!registration->object) {
        close(fd);
        pUnk->Release();
        return E_OUTOFMEMORY;
    }
    *lpdwRegister = registration->cookie;
    return S_OK;
}

HRESULT CoRevokeClassObject(DWORD dwRegister) {
    if (!InApartment()) return CO_E_NOTINITIALIZED;
    std::shared_ptr<Registration> registration;
    IUnknown* object = nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto it = registry.byCookie.find(dwRegister);
        if (it == registry.byCookie.end()) return E_INVALIDARG;
        registration = it->second;
        registry.byCookie.erase(it);
        object = registration->object;
        // From here on LiveClassObject answers null, even for connections accepted earlier, and a
        // second revocation with this cookie gets E_INVALIDARG.
        registration->object = nullptr;
    }
    // Shutting the listening socket down makes new connects fail at once and ends the accept.
    shutdown(registration->listenFd, SHUT_RDWR);
    // Joined before the close, so that the accept loop cannot use a descriptor number that has
    // meanwhile been given to something else.
    registration->acceptThread.join();
    close(registration->listenFd);
    registration->listenFd = -1;
    object->Release();
    return S_OK;
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Other context bits may accompany CLSCTX_LOCAL_SERVER here, while CoRegisterClassObject wants
    // exactly that value.
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) == 0 || pvReserved != nullptr) return E_INVALIDARG;
    if (!InApartment()) return CO_E_NOTINITIALIZED;

    IUnknown* local = nullptr;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        if (const std::shared_ptr<Registration> registration = FindLive(rclsid)) {
            local = registration->object;
            local->AddRef();
        }
    }
    if (local) {
        // Registered by this process: the object itself, nothing crosses.
        const HRESULT hr = local->QueryInterface(riid, ppv);
        local->Release();
        return hr;
    }

    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return E_OUTOFMEMORY;
    sockaddr_un address;
    const socklen_t length = MakeAddress(rclsid, address);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return REGDB_E_CLASSNOTREG;
    }
    // Another user's process could have bound the name, so the server's user is checked before the
    // class is requested.
    if (!PeerIsSameUser(fd)) {
        close(fd);
        return E_ACCESSDENIED;
    }
    return Connection::RequestClassObject(Connection::Start(fd, {}), rclsid, riid, ppv);
}

namespace testing {

void SetNameUid(int64_t uid) { detail::g_nameUid.store(uid); }

// The user id in the name lets two users serve the same class side by side. Server and client both
// build the name here, so they agree on it byte for byte.
std::string SocketName(const GUID& rclsid) {
    return "orucom-" + std::to_string(detail::NameUid()) + "-" + detail::GuidText(rclsid);
}

}  // namespace testing
}  // namespace orucom
