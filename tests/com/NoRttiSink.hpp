#pragma once

#include <orucom/Interfaces.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace comtest {

// A host's sink whose class is built without RTTI (NoRttiSink.cpp; see CMakeLists.txt): it
// has no type information that anything could ask for. Records the bytes of each write and
// counts its references; never deletes itself, the test owns it.
class NoRttiSink final : public orucom::ISequentialStream {
public:
    orucom::HRESULT QueryInterface(orucom::REFIID riid, void** ppv) override;
    orucom::ULONG AddRef() override;
    orucom::ULONG Release() override;
    orucom::HRESULT Read(void* pv, orucom::ULONG cb, orucom::ULONG* read) override;
    orucom::HRESULT Write(const void* pv, orucom::ULONG cb, orucom::ULONG* written) override;

    std::vector<std::string> Data();

    std::atomic<int> refs{1};

private:
    std::mutex mutex;
    std::vector<std::string> data;
};

}  // namespace comtest
