// This is a public header file, it must only include public header files.
//
// The interfaces of orucom, with their methods in the platform's slot order. An interface pointer
// may be a local object or a proxy of an object in another process; both answer the same calls.
// Objects count their own references and delete themselves; they are never deleted through an
// interface, which is why no interface has a public destructor.
#pragma once

#include <orucom/Export.hpp>
#include <orucom/Types.hpp>

namespace orucom {

class IUnknown {
public:
    // S_OK with one new reference in *ppvObject, or E_NOINTERFACE with *ppvObject null;
    // E_POINTER when ppvObject is null.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    // Both return the new count. On a proxy the count is the proxy's own.
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    virtual HRESULT LockServer(BOOL fLock) = 0;

protected:
    ~IClassFactory() = default;
};

class ISequentialStream : public IUnknown {
public:
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    // Across processes the cb bytes travel whole; pcbWritten may be null.
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

protected:
    ~ISequentialStream() = default;
};

class IConnectionPoint;

// Declared for the slot order only; no object of this layer makes one, and none crosses
// between processes.
class IEnumConnectionPoints : public IUnknown {
protected:
    ~IEnumConnectionPoints() = default;
};
class IEnumConnections : public IUnknown {
protected:
    ~IEnumConnections() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    // The sink is lent for the call; a connection point that keeps it takes its own reference.
    virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;

protected:
    ~IConnectionPoint() = default;
};

// The platform's ids of these interfaces.
ORUCOM_API extern const IID IID_IUnknown;              // 00000000-0000-0000-C000-000000000046
ORUCOM_API extern const IID IID_IClassFactory;         // 00000001-0000-0000-C000-000000000046
ORUCOM_API extern const IID IID_ISequentialStream;     // 0C733A30-2A1C-11CE-ADE5-00AA0044773D
ORUCOM_API extern const IID IID_IConnectionPointContainer;  // B196B284-BAB4-101A-B69C-00AA00341D07
ORUCOM_API extern const IID IID_IConnectionPoint;      // B196B286-BAB4-101A-B69C-00AA00341D07

}  // namespace orucom
