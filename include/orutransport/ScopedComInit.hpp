// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

namespace orutransport {

// Puts the constructing thread into the multithreaded apartment for the scope, around COM calls
// made outside the COM pool (an endpoint's teardown, a class revocation). A thread that is in
// already counts one more entry; every successful entry is left exactly once. Construct and
// destroy on the same thread.
class ORUTRANSPORT_API ScopedComInit {
public:
    ScopedComInit();
    ~ScopedComInit();
    ScopedComInit(const ScopedComInit&) = delete;
    ScopedComInit& operator=(const ScopedComInit&) = delete;

    // The entry succeeded (S_OK or S_FALSE).
    bool IsInitialized() const { return initialized; }

private:
    bool initialized;
};

}  // namespace orutransport
