#include "Connection.hpp"

#include "Log.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace orucom {
namespace detail {

bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    if (credentials.uid == geteuid()) return true;
    Log("orucom: refused a peer of another user (pid %d, uid %d)", (int)credentials.pid, (int)credentials.uid);
    return false;
}

std::shared_ptr<Connection> Connection::Start(int fd, std::weak_ptr<Registration>) {
    close(fd);
    return nullptr;
}

HRESULT Connection::RequestClassObject(const std::shared_ptr<Connection>&, REFCLSID, REFIID, void**) {
    return E_NOTIMPL;
}

}  // namespace detail
}  // namespace orucom
