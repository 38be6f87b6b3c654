// This is a public header file, it must only include public header files.
//
// Apartments and the class registry of orucom. A class object registered here is reached by
// CoGetClassObject from every process of the same user on this machine, and directly (the object
// itself) from the registering process. Calls on proxies block until the other process answered;
// there are no call timeouts, so a peer that is alive but stopped blocks its callers. When the
// other process dies or its connection breaks, calls under way and every later call on its
// proxies fail with RPC_E_DISCONNECTED, and every reference it held on this process's objects is
// released at once, on a thread of the layer; a reference that a method it called still runs on
// goes when that method returns (CoTestCancel tells a method that waits that its caller went).
//
// How calls cross. Each CoGetClassObject of a class served by another process opens one
// connection (a Unix-domain socket) to it; every interface pointer obtained through it travels on
// that connection, and the connection closes once neither side holds anything of the other.
// Incoming calls run on the layer's own threads, which are in the apartment; there are as many
// as calls running at once, so calls that block, or call back into the caller's process (as a
// connection point's Advise may on its sink), never hold up the others. A connection with no call
// running and no frame arriving holds no thread, and threads left idle end after a few seconds,
// down to a small floor. Only IUnknown, IClassFactory, ISequentialStream,
// IConnectionPointContainer and IConnectionPoint cross.
//
// Reference counts. A proxy counts its own references; it holds exactly the references on the
// remote object that it was handed (one per interface pointer that reached this process) and
// gives them back when its count reaches 0. An interface pointer passed in to a call (Advise's
// sink, CreateInstance's outer object) is lent for the call: the lent reference goes back when the
// call returns unless the callee kept the object. An object of the receiving process comes home as
// itself, never as a proxy of a proxy. A proxy passed on to a third process is served through this
// process, as an object of its own.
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
// class object already may go on calling it, and the registry's reference goes now. Any thread
// in an apartment; E_INVALIDARG for an unknown cookie, CO_E_NOTINITIALIZED outside an apartment.
ORUCOM_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// Looks up the class object of rclsid (dwClsContext CLSCTX_LOCAL_SERVER, pvReserved null) and
// returns its riid interface with one reference in *ppv. REGDB_E_CLASSNOTREG at once when no
// process serves it; E_ACCESSDENIED when the serving process is of another user.
ORUCOM_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved,
                                    REFIID riid, void** ppv);

// Inside a method that another process called, on the thread that runs it: RPC_S_CALLPENDING
// while the caller waits for the answer, RPC_E_CALL_CANCELED once the caller's connection has
// ended (the process died or broke off), so that a method which waits for something can give
// up. E_UNEXPECTED on a thread that runs no such call (a call from this process is a plain
// function call). Never blocks.
ORUCOM_API HRESULT CoTestCancel();

// Inside a method that another process called, on the thread that runs it: notify(context) runs
// once, on a thread of the layer, if the caller's connection ends before the notice is revoked,
// so that a method which waits can be woken instead of looking at CoTestCancel over and over.
// S_OK with the notice's cookie in *lpdwCookie; RPC_E_CALL_CANCELED (nothing registered) when the
// caller's connection has ended already; E_UNEXPECTED on a thread that runs no such call;
// E_POINTER for a null notify or cookie. notify must not call into the layer; it may take locks
// under which the host registers notices or ends connections, which never wait for a notify.
ORUCOM_API HRESULT CoRegisterCancelNotice(void (*notify)(void* context), void* context, DWORD* lpdwCookie);
// Revokes a notice, before the method that registered it returns (one left registered goes when
// the method returns, waiting for a notify that runs then; a notice that has run is revoked
// already). Once it returns, the notice does not run any more: it waits for a notify that runs
// at that moment, so it must not be called under a lock that notify takes. S_OK when the notice
// had not run; E_INVALIDARG for a cookie that is not registered, or whose notify ran.
ORUCOM_API HRESULT CoRevokeCancelNotice(DWORD dwCookie);

// Ends the connection that the proxy pProxy travels on, as the death of its peer would: calls
// under way on it and every later call on its proxies fail with RPC_E_DISCONNECTED, every
// reference the peer held across it goes, and the peer sees the end (a method it still runs for
// us learns from CoTestCancel that its caller went). Any thread; it never waits for the peer nor
// for a cancel notice.
// S_OK; S_FALSE for an object of this process (nothing crosses for it); E_POINTER for null.
ORUCOM_API HRESULT CoDisconnectProxy(IUnknown* pProxy);

// Receives one finished line of the layer's log (bad frames, refused peers, broken connections).
// Called on any thread, also while the process exits; it must not call into the layer.
using LogFunction = void (*)(const char* line);
// Sets the process-wide log function; null (the default) logs nothing.
ORUCOM_API void SetLogFunction(LogFunction log);

}  // namespace orucom
