// This is a public header file, it must only include public header files.
//
// Apartments and the class registry of orucom. A class object registered here is reached by
// CoGetClassObject from every process of the same user on this machine, and directly (the object
// itself) from the registering process. Calls on proxies block until the other process answered;
// there are no call timeouts. When the other process dies, calls fail with RPC_E_DISCONNECTED.
#pragma once

#include <orucom/Export.hpp>
#include <orucom/Interfaces.hpp>
#include <orucom/Types.hpp>

namespace orucom {

// Enters the calling thread into the multithreaded apartment: S_OK on its first entry, S_FALSE on
// each repeated one (counted per thread), E_INVALIDARG for another model or a non-null reserved
// pointer. Each successful call is left with one CoUninitialize.
ORUCOM_API HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
// Leaves the apartment once; the thread is out of it when its last entry is left.
ORUCOM_API void CoUninitialize();

// Registers pUnk as the class object of rclsid (dwClsContext CLSCTX_LOCAL_SERVER, flags
// REGCLS_MULTIPLEUSE) and returns its cookie in *lpdwRegister. The registry holds one reference
// on pUnk until CoRevokeClassObject; references that client processes hold count apart.
// CO_E_OBJISREG when rclsid is served already by this or another process of the user;
// CO_E_NOTINITIALIZED outside an apartment.
ORUCOM_API HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext,
                                         DWORD flags, DWORD* lpdwRegister);
// Ends a registration at once: new lookups answer REGDB_E_CLASSNOTREG; clients that hold the
// class object already may go on calling it. E_INVALIDARG for an unknown cookie.
ORUCOM_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// Looks up the class object of rclsid (dwClsContext CLSCTX_LOCAL_SERVER, pvReserved null) and
// returns its riid interface with one reference in *ppv. REGDB_E_CLASSNOTREG at once when no
// process serves it; E_ACCESSDENIED when the serving process is of another user.
ORUCOM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved,
                                    REFIID riid, void** ppv);

// Receives one finished line of the layer's log (bad frames, refused peers, broken connections).
using LogFunction = void (*)(const char* line);
// Sets the process-wide log function; null (the default) logs nothing.
ORUCOM_API void SetLogFunction(LogFunction log);

}  // namespace orucom
