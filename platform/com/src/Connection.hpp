#pragma once

#include <orucom/Interfaces.hpp>

#include <memory>

namespace orucom {
namespace detail {

class Registration;

// Whether the process at the other end of the connected socket fd runs as our effective user;
// logs a refusal otherwise.
bool PeerIsSameUser(int fd);

class Connection {
public:
    static std::shared_ptr<Connection> Start(int fd, std::weak_ptr<Registration> registration);
    static HRESULT RequestClassObject(const std::shared_ptr<Connection>& connection, REFCLSID rclsid, REFIID riid,
                                      void** ppv);
};

}  // namespace detail
}  // namespace orucom
