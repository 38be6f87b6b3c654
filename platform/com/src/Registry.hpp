#pragma once

#include <orucom/Interfaces.hpp>

#include <memory>
#include <string>

namespace orucom {
namespace detail {

// One live registration of a class object; shared with the connections that it accepted, which
// answer class requests only while it is live.
class Registration;

// The class object registered under rclsid, with one reference for the caller, when it is still
// live; else null. Safe on any thread.
IUnknown* LiveClassObject(const std::weak_ptr<Registration>& registration, const CLSID& rclsid);

// Lower-case 8-4-4-4-12 text of a GUID.
std::string GuidText(const GUID& guid);

}  // namespace detail
}  // namespace orucom
