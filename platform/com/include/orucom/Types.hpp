// This is a public header file, it must only include public header files.
//
// Basic types and result codes of orucom, our own component-object layer for processes of one
// user on one machine. The names and values are those of the platform's component object model,
// so code written against that model reads the same here; every name lives in namespace orucom.
#pragma once

#include <cstdint>

namespace orucom {

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;

// A 128-bit id, laid out as the platform lays it out.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    unsigned char Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr bool operator==(const GUID& a, const GUID& b) {
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) return false;
    }
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

namespace detail {
constexpr HRESULT Code(uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace detail

// Success.
constexpr HRESULT S_OK = 0;
// Success with a negative answer: a repeated CoInitializeEx, ISequentialStream::Read here.
constexpr HRESULT S_FALSE = 1;

// The method exists in the interface but this object does not do it.
constexpr HRESULT E_NOTIMPL = detail::Code(0x80004001u);
// The object offers no interface of that id.
constexpr HRESULT E_NOINTERFACE = detail::Code(0x80004002u);
// A required pointer argument is null.
constexpr HRESULT E_POINTER = detail::Code(0x80004003u);
// Unspecified failure.
constexpr HRESULT E_FAIL = detail::Code(0x80004005u);
// A call made in a state where it cannot work.
constexpr HRESULT E_UNEXPECTED = detail::Code(0x8000FFFFu);
// Access refused: the other process belongs to another user.
constexpr HRESULT E_ACCESSDENIED = detail::Code(0x80070005u);
// Memory could not be had for the call or its arguments.
constexpr HRESULT E_OUTOFMEMORY = detail::Code(0x8007000Eu);
// An argument is out of range: an unknown flag, context or cookie.
constexpr HRESULT E_INVALIDARG = detail::Code(0x80070057u);

// The object answering a call lives in a process that has gone, or its connection broke.
constexpr HRESULT RPC_E_DISCONNECTED = detail::Code(0x80010108u);
// CoTestCancel: the caller of the running call can no longer get its answer.
constexpr HRESULT RPC_E_CALL_CANCELED = detail::Code(0x80010002u);
// CoTestCancel: the caller of the running call still waits for its answer.
constexpr HRESULT RPC_S_CALLPENDING = detail::Code(0x80010115u);
// The calling thread has not entered an apartment with CoInitializeEx.
constexpr HRESULT CO_E_NOTINITIALIZED = detail::Code(0x800401F0u);
// A class object is registered under that id already, by this or another process.
constexpr HRESULT CO_E_OBJISREG = detail::Code(0x800401FBu);
// No class object is registered under that id.
constexpr HRESULT REGDB_E_CLASSNOTREG = detail::Code(0x80040154u);
// IClassFactory::CreateInstance with an outer object: aggregation is not offered.
constexpr HRESULT CLASS_E_NOAGGREGATION = detail::Code(0x80040110u);

// ISequentialStream::Write whose bytes were not taken.
constexpr HRESULT STG_E_CANTSAVE = detail::Code(0x80030103u);
// FindConnectionPoint for an id the container does not offer; Unadvise of an unknown cookie.
constexpr HRESULT CONNECT_E_NOCONNECTION = detail::Code(0x80040200u);
// Advise refused: the connection point takes no further sink.
constexpr HRESULT CONNECT_E_ADVISELIMIT = detail::Code(0x80040201u);
// Advise with a sink that does not offer the connection point's interface.
constexpr HRESULT CONNECT_E_CANNOTCONNECT = detail::Code(0x80040202u);

// CoInitializeEx: the only apartment model offered.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
// Class contexts: a class object served by another process (or this one) of this machine.
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
// CoRegisterClassObject: any number of clients may reach the class object.
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

}  // namespace orucom
