/*
 * Stores each write as its own string and, while holding is set, blocks the writer inside Write on
 * a condition variable. One mutex guards the data, the flag and the held count; the reference
 * counters are atomics outside it.
 */
#include "NoRttiSink.hpp"

namespace comtest {

using namespace orucom;

HRESULT NoRttiSink::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
        *ppv = static_cast<ISequentialStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG NoRttiSink::AddRef() { return ++refs; }

// The releases counter only grows, so a rise over an earlier reading proves a new Release even if
// AddRef calls moved refs meanwhile.
ULONG NoRttiSink::Release() {
    ++releases;
    return --refs;
}

HRESULT NoRttiSink::Read(void*, ULONG, ULONG* read) {
    if (read) *read = 0;
    return S_FALSE;
}

HRESULT NoRttiSink::Write(const void* pv, ULONG cb, ULONG* written) {
    std::unique_lock<std::mutex> lock(mutex);
    // Recorded before the wait, so Data already shows a write that is still held.
    data.emplace_back(static_cast<const char*>(pv), cb);
    if (holding) {
        ++held;
        changed.notify_all();
        // The wait gives up the mutex, so LetWritesGo, Data and further writes can enter; on
        // timeout the write still succeeds.
        changed.wait_for(lock, std::chrono::minutes(1), [this] { return !holding; });
    }
    if (written) *written = cb;
    return S_OK;
}

std::vector<std::string> NoRttiSink::Data() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
}

void NoRttiSink::HoldWrites() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = true;
}

void NoRttiSink::LetWritesGo() {
    std::lock_guard<std::mutex> lock(mutex);
    holding = false;
    changed.notify_all();
}

bool NoRttiSink::WaitWriteHeld(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Nothing lowers held, so after the first held write this returns true at once, even when that
    // write has gone.
    return changed.wait_for(lock, deadline, [this] { return held > 0; });
}

}  // namespace comtest
