#pragma once

#include <orucom/Interfaces.hpp>
#include <orucom/Runtime.hpp>

#include <atomic>
#include <cstdio>
#include <string>

#include <unistd.h>

namespace comtest {

using namespace orucom;

// A GUID of its own for each test, so that parallel test processes never share a registration.
inline GUID UniqueClsid() {
    static std::atomic<uint32_t> counter{0};
    GUID g{};
    g.Data1 = static_cast<uint32_t>(getpid());
    g.Data2 = static_cast<uint16_t>(counter.fetch_add(1));
    g.Data3 = 0x4c0d;
    const unsigned char tail[8] = {0x9a, 0x11, 0x52, 0x7e, 0x03, 0xbe, 0x44, 0x21};
    for (int i = 0; i < 8; ++i) g.Data4[i] = tail[i];
    return g;
}

inline std::string ClsidText(const GUID& g) {
    char text[64];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

inline GUID ClsidFromText(const std::string& text) {
    GUID g{};
    unsigned d4[8];
    std::sscanf(text.c_str(), "%08x-%04hx-%04hx-%02x%02x%02x%02x%02x%02x%02x%02x", &g.Data1, &g.Data2, &g.Data3, &d4[0],
                &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(d4[i]);
    return g;
}

// Puts the calling thread into the apartment for the scope.
class Apartment {
public:
    Apartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    HRESULT Result() const { return hr_; }

private:
    HRESULT hr_;
};

// A class object that counts its references and makes nothing; deleted at count 0.
class CountedFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT LockServer(BOOL) override { return E_FAIL; }
    ULONG Count() const { return refs_.load(); }

private:
    ~CountedFactory() = default;
    std::atomic<ULONG> refs_{1};
};

}  // namespace comtest
