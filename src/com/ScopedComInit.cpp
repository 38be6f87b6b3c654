/*
 * Joins the current thread to COM's multithreaded apartment for the object's lifetime; S_FALSE,
 * already joined, still needs its matching CoUninitialize.
 */
#include <orutransport/ScopedComInit.hpp>

#include <orucom/Runtime.hpp>

namespace orutransport {

using namespace orucom;

ScopedComInit::ScopedComInit() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    initialized = hr == S_OK || hr == S_FALSE;
}

ScopedComInit::~ScopedComInit() {
    if (initialized) CoUninitialize();
}

}  // namespace orutransport
