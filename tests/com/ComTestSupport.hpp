#pragma once

#include "SocketTestSupport.hpp"
#include "TransportLog.hpp"
#include "WaitFor.hpp"

#include <orutransport/ComTransport.hpp>
#include <orutransport/ComTransportEndPoint.hpp>
#include <orutransport/ComTransportEndPointContainer.hpp>
#include <orutransport/ComTransportEndPointFactory.hpp>
#include <orutransport/ScopedComInit.hpp>

#include <orucom/Interfaces.hpp>
#include <orucom/Runtime.hpp>

#include <boost/make_shared.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace comtest {

using namespace orutransport;
using sockettest::Bytes;
using sockettest::Pattern;
using sockettest::Recorder;
using sockettest::Text;

// Every test logs into the capture, so that log lines can be asserted and a failure shows them.
inline void InstallLog(ComTransport& t) {
    testsupport::TransportLog::Clear();
    t.SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
}

// The reference count that the log last gave for the endpoint of session id (its AddRef and
// Release lines), or -1 when none was logged.
inline int LastEndPointRef(uint64_t id) {
    int last = -1;
    const std::string tail = ", id=" + std::to_string(id);
    for (const std::string& line : testsupport::TransportLog::Texts()) {
        if (line.compare(0, 30, "ComTransportEndPoint::AddRef (") != 0 &&
            line.compare(0, 31, "ComTransportEndPoint::Release (") != 0) {
            continue;
        }
        const size_t ref = line.find("ref=");
        const size_t at = line.find(tail);
        if (ref == std::string::npos || at == std::string::npos) continue;
        const size_t end = at + tail.size();
        if (end != line.size() && line[end] != ',') continue;
        last = std::stoi(line.substr(ref + 4));
    }
    return last;
}

// Puts the test thread into the apartment for the test.
class Apartment {
public:
    Apartment() : hr_(orucom::CoInitializeEx(nullptr, orucom::COINIT_MULTITHREADED)) {}
    ~Apartment() {
        if (orucom::SUCCEEDED(hr_)) orucom::CoUninitialize();
    }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    orucom::HRESULT hr_;
};

// Advises sink on the reverse-stream connection point of object. Answers Advise's result (or the
// first failure on the way).
inline orucom::HRESULT AdviseOnReversePoint(orucom::IUnknown* object, orucom::IUnknown* sink) {
    orucom::IConnectionPointContainer* container = nullptr;
    orucom::HRESULT hr =
        object->QueryInterface(orucom::IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    orucom::IConnectionPoint* point = nullptr;
    if (orucom::SUCCEEDED(hr)) {
        hr = container->FindConnectionPoint(GUID_CONNECTION_POINT_REVERSE_STREAM.GetGUID(), &point);
        container->Release();
    }
    if (orucom::SUCCEEDED(hr)) {
        orucom::DWORD cookie = 0;
        hr = point->Advise(sink, &cookie);
        point->Release();
    }
    return hr;
}

// What a hostile peer tries: asks the class object of service for an instance and advises a
// server endpoint on that instance's connection point as the sink, the instance itself or, with
// sibling, a second instance. Answers Advise's result (or the first failure on the way).
inline orucom::HRESULT AdviseAServerEndPointAsSink(const orutransport::Guid& service, bool sibling) {
    Apartment apartment;
    orucom::IClassFactory* factory = nullptr;
    orucom::HRESULT hr = orucom::CoGetClassObject(service.GetGUID(), orucom::CLSCTX_LOCAL_SERVER, nullptr,
                                                  orucom::IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (orucom::FAILED(hr)) return hr;
    orucom::IUnknown* first = nullptr;
    orucom::IUnknown* second = nullptr;
    hr = factory->CreateInstance(nullptr, orucom::IID_IUnknown, reinterpret_cast<void**>(&first));
    if (orucom::SUCCEEDED(hr) && sibling)
        hr = factory->CreateInstance(nullptr, orucom::IID_IUnknown, reinterpret_cast<void**>(&second));
    factory->Release();
    if (orucom::SUCCEEDED(hr)) hr = AdviseOnReversePoint(first, sibling ? second : first);
    if (second) second->Release();
    if (first) first->Release();
    return hr;
}

// Opens a session to service by hand, as a peer of the test's own making: an instance from
// service's class object, advised with sink on its connection point. Answers the instance's
// stream (one reference, the caller's), or null when a step on the way failed.
inline orucom::ISequentialStream* AdviseSinkByHand(const orutransport::Guid& service, orucom::ISequentialStream* sink) {
    Apartment apartment;
    orucom::IClassFactory* factory = nullptr;
    if (orucom::FAILED(orucom::CoGetClassObject(service.GetGUID(), orucom::CLSCTX_LOCAL_SERVER, nullptr,
                                                orucom::IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        return nullptr;
    }
    orucom::ISequentialStream* stream = nullptr;
    orucom::HRESULT hr =
        factory->CreateInstance(nullptr, orucom::IID_ISequentialStream, reinterpret_cast<void**>(&stream));
    factory->Release();
    if (orucom::FAILED(hr)) return nullptr;
    if (orucom::FAILED(AdviseOnReversePoint(stream, sink))) {
        stream->Release();
        return nullptr;
    }
    return stream;
}

// A container that records what its factory and endpoints tell it; SessionCreate and SessionData
// answer through replaceable functions.
class FakeContainer final : public ComTransportEndPointContainer {
public:
    Logger GetLogger() override { return &testsupport::TransportLog::Printf; }
    uint64_t CreateSessionID() override { return ++lastId; }
    bool SessionCreate(ComTransportEndPoint* endpoint) override {
        ++creates;
        return onCreate ? onCreate(endpoint) : false;
    }
    void SessionEnd(ComTransportEndPoint*) override { ++ends; }
    bool SessionData(ComTransportEndPoint*, const unsigned char* bytes, uint32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!acceptData) return false;
        received.emplace_back(reinterpret_cast<const char*>(bytes), length);
        return true;
    }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    std::function<bool(ComTransportEndPoint*)> onCreate;
    std::atomic<uint64_t> lastId{100};
    std::atomic<int> creates{0};
    std::atomic<int> ends{0};
    bool acceptData = true;  // set before use

private:
    std::mutex mutex;
    std::vector<std::string> received;
};

// A sink or peer stream of the test's own: counts references, records writes, answers writes
// with a chosen result and count.
class FakeStream final : public orucom::ISequentialStream {
public:
    orucom::HRESULT QueryInterface(orucom::REFIID riid, void** ppv) override {
        if (ppv == nullptr) return orucom::E_POINTER;
        if (offerStream && (riid == orucom::IID_IUnknown || riid == orucom::IID_ISequentialStream)) {
            *ppv = static_cast<orucom::ISequentialStream*>(this);
            AddRef();
            return orucom::S_OK;
        }
        if (!offerStream && riid == orucom::IID_IUnknown) {
            *ppv = static_cast<orucom::IUnknown*>(this);
            AddRef();
            return orucom::S_OK;
        }
        *ppv = nullptr;
        return orucom::E_NOINTERFACE;
    }
    orucom::ULONG AddRef() override { return ++refs; }
    // Never deletes: the test owns the object.
    orucom::ULONG Release() override { return --refs; }
    orucom::HRESULT Read(void*, orucom::ULONG, orucom::ULONG* read) override {
        if (read) *read = 0;
        return orucom::S_FALSE;
    }
    orucom::HRESULT Write(const void* pv, orucom::ULONG cb, orucom::ULONG* written) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++writes;
        if (written) *written = shortWrite ? (cb > 0 ? cb - 1 : 0) : cb;
        if (orucom::FAILED(writeResult) || shortWrite) return writeResult;
        data.emplace_back(static_cast<const char*>(pv), cb);
        return orucom::S_OK;
    }
    std::vector<std::string> Data() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }
    int Writes() {
        std::lock_guard<std::mutex> lock(mutex);
        return writes;
    }

    std::atomic<int> refs{1};
    bool offerStream = true;
    orucom::HRESULT writeResult = orucom::S_OK;
    bool shortWrite = false;

private:
    std::mutex mutex;
    std::vector<std::string> data;
    int writes = 0;
};

// A one-shot gate a test opens from its own thread.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds deadline = testsupport::kDefaultDeadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace comtest
