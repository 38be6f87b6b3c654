#pragma once

namespace orucom {
namespace detail {

// Whether the calling thread has entered the apartment and not yet left its last entry.
bool InApartment();

}  // namespace detail
}  // namespace orucom
