#pragma once

#include <orucom/Interfaces.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace comtest {

// A host's sink whose class is built without RTTI (NoRttiSink.cpp; see CMakeLists.txt): it
// has no type information that anything could ask for. Records the bytes of each write and
// counts its references and its Release calls; never deletes itself, the test owns it. After
// HoldWrites each Write stays in flight, in the sink, until the test lets it go.
class NoRttiSink final : public orucom::ISequentialStream {
public:
    orucom::HRESULT QueryInterface(orucom::REFIID riid, void** ppv) override;
    orucom::ULONG AddRef() override;
    orucom::ULONG Release() override;
    orucom::HRESULT Read(void* pv, orucom::ULONG cb, orucom::ULONG* read) override;
    orucom::HRESULT Write(const void* pv, orucom::ULONG cb, orucom::ULONG* written) override;

    std::vector<std::string> Data();

    // From now on a Write waits in the sink until LetWritesGo (a minute at most, so that a
    // failed test does not hang).
    void HoldWrites();
    void LetWritesGo();
    // Until a Write waits held; false at the deadline.
    bool WaitWriteHeld(std::chrono::milliseconds deadline);

    std::atomic<int> refs{1};
    std::atomic<int> releases{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> data;
    bool holding = false;
    int held = 0;
};

}  // namespace comtest
