#include "Apartment.hpp"

#include <orucom/Runtime.hpp>

namespace orucom {
namespace {
// Trivial, so it needs no destructor at thread exit.
thread_local unsigned t_entries = 0;
}  // namespace

HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr || dwCoInit != COINIT_MULTITHREADED) return E_INVALIDARG;
    return t_entries++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
    if (t_entries > 0) --t_entries;
}

namespace detail {
bool InApartment() { return t_entries > 0; }
}  // namespace detail

}  // namespace orucom
