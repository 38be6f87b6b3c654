#pragma once

#include <orucom/Interfaces.hpp>
#include <orucom/Runtime.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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

// The id of the one connection point that a TestEndpoint offers.
constexpr GUID kReverseStream = {0x2d0047eb, 0xa6b7, 0x44e3, {0xb6, 0x06, 0xd8, 0x40, 0x77, 0x8c, 0xa5, 0xb0}};
constexpr DWORD kCookie = 0x5eed;
// FindConnectionPoint for this id answers the peer's own connection point: an object of the
// caller's process that goes home.
constexpr GUID kPeerPoint = {0x7c1e0a55, 0x0b4d, 0x4f60, {0x8e, 0x2a, 0x61, 0x0d, 0x3b, 0x9c, 0x47, 0x12}};

// One end of a test session, shaped like the transport's endpoint: one object offering
// ISequentialStream, IConnectionPointContainer and IConnectionPoint with one count. Advise keeps
// the sink's stream as its peer (and takes a reference on itself, as a session would), Unadvise
// lets both go. Every Write is recorded; a handler may answer it.
class TestEndpoint final : public ISequentialStream, public IConnectionPointContainer, public IConnectionPoint {
public:
    using WriteHandler = std::function<HRESULT(TestEndpoint& self, const unsigned char* data, ULONG length)>;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
            *ppv = static_cast<ISequentialStream*>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else if (riid == IID_IConnectionPoint) {
            *ppv = static_cast<IConnectionPoint*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++refs_;
        cv_.notify_all();
        return refs_;
    }
    ULONG Release() override {
        ULONG left;
        std::function<void(TestEndpoint&, ULONG)> onRelease;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left = --refs_;
            cv_.notify_all();
            if (left > 0) onRelease = onRelease_;
        }
        if (onRelease) onRelease(*this, left);
        if (left == 0) delete this;
        return left;
    }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        uint32_t n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!answerReads_) return S_FALSE;
            n = static_cast<uint32_t>(reads_++);
        }
        StampRead(static_cast<unsigned char*>(pv), cb, n);
        if (pcbRead) *pcbRead = cb;
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (!pcbWritten) return E_POINTER;
        *pcbWritten = 0;
        WriteHandler handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler = onWrite_;
        }
        const auto* bytes = static_cast<const unsigned char*>(pv);
        const HRESULT hr = handler ? handler(*this, bytes, cb) : S_OK;
        if (hr == S_OK) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++writes_;
            if (keepWrites_) received_.emplace_back(bytes, bytes + cb);
            cv_.notify_all();
            *pcbWritten = cb;
        }
        return hr;
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return E_UNEXPECTED;
    }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        if (!ppCP) return E_POINTER;
        if (riid == kPeerPoint) {
            ISequentialStream* peer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                peer = peer_;
                if (peer) peer->AddRef();
            }
            if (!peer) return CONNECT_E_NOCONNECTION;
            const HRESULT hr = peer->QueryInterface(IID_IConnectionPoint, reinterpret_cast<void**>(ppCP));
            peer->Release();
            return hr;
        }
        if (riid != kReverseStream) return CONNECT_E_NOCONNECTION;
        *ppCP = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT GetConnectionInterface(IID* pIID) override {
        if (!pIID) return E_POINTER;
        *pIID = IID_ISequentialStream;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
        if (!ppCPC) return E_POINTER;
        *ppCPC = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
        if (!pUnkSink || !pdwCookie) return E_POINTER;
        void* stream = nullptr;
        if (FAILED(pUnkSink->QueryInterface(IID_ISequentialStream, &stream)) || !stream) return CONNECT_E_CANNOTCONNECT;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (peer_) {
                static_cast<ISequentialStream*>(stream)->Release();
                return CONNECT_E_ADVISELIMIT;
            }
            peer_ = static_cast<ISequentialStream*>(stream);
        }
        AddRef();  // the session's reference
        {
            std::lock_guard<std::mutex> lock(mutex_);
            advised_ = true;
        }
        std::function<void(TestEndpoint&)> onAdvise;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            onAdvise = onAdvise_;
        }
        if (onAdvise) onAdvise(*this);
        *pdwCookie = kCookie;
        return S_OK;
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        ISequentialStream* peer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dwCookie != kCookie || !peer_) return E_POINTER;
            peer = peer_;
            peer_ = nullptr;
        }
        peer->Release();
        return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return E_UNEXPECTED;
    }

    // Writes into the peer; RPC_E_DISCONNECTED-style failures come back as they are.
    HRESULT WriteToPeer(const void* data, ULONG length) {
        ISequentialStream* peer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peer = peer_;
        }
        if (!peer) return E_UNEXPECTED;
        ULONG written = 0;
        const HRESULT hr = peer->Write(data, length, &written);
        return SUCCEEDED(hr) && written != length ? E_FAIL : hr;
    }
    // Lets the peer go, as a closing session does, and gives up the session's reference.
    void DropPeerAndSession() {
        ISequentialStream* peer;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            peer = peer_;
            peer_ = nullptr;
        }
        if (peer) peer->Release();
        Release();
    }

    void OnWrite(WriteHandler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        onWrite_ = std::move(handler);
    }
    void OnAdvise(std::function<void(TestEndpoint&)> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        onAdvise_ = std::move(handler);
    }
    // Runs after each Release that leaves the object alive, with the count it left; it may call
    // the object (a session that ends when its peer's references go).
    void OnRelease(std::function<void(TestEndpoint& self, ULONG left)> handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        onRelease_ = std::move(handler);
    }

    // From now on Writes are counted, not kept: for floods, whose handler checks the bytes.
    void KeepNoWrites() {
        std::lock_guard<std::mutex> lock(mutex_);
        keepWrites_ = false;
    }
    // From now on a Read gets all it asks for, stamped (see StampRead); they are counted.
    void AnswerReadsWhole() {
        std::lock_guard<std::mutex> lock(mutex_);
        answerReads_ = true;
    }
    // The answer of the Read numbered n: its number in the first four bytes (as far as they go),
    // then bytes that follow from the number and their place, so that a misplaced or damaged
    // piece shows.
    static void StampRead(unsigned char* data, size_t length, uint32_t n) {
        std::memcpy(data, &n, std::min(length, sizeof n));
        for (size_t i = sizeof n; i < length; ++i) data[i] = ReadByte(n, i);
    }
    // Whether data is the whole answer of some Read.
    static bool IsStampedRead(const unsigned char* data, size_t length) {
        uint32_t n = 0;
        if (length < sizeof n) return false;
        std::memcpy(&n, data, sizeof n);
        for (size_t i = sizeof n; i < length; ++i) {
            if (data[i] != ReadByte(n, i)) return false;
        }
        return true;
    }
    // Reads started so far.
    size_t ReadCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reads_;
    }
    // The Writes that succeeded so far, kept or not.
    size_t WriteCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

    ULONG Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refs_;
    }
    // Waits until the count is n; false at the deadline.
    bool WaitCount(ULONG n, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] { return refs_ == n; });
    }
    // Waits for the next recorded Write and takes it out.
    bool NextWrite(std::vector<unsigned char>& bytes, std::chrono::milliseconds deadline = std::chrono::milliseconds(60000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, deadline, [&] { return !received_.empty(); })) return false;
        bytes = std::move(received_.front());
        received_.pop_front();
        return true;
    }
    // Whether the peer is an object of this process (it came home) rather than a proxy.
    bool PeerIsLocal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_ && dynamic_cast<TestEndpoint*>(peer_) != nullptr;
    }
    bool HasPeer() {
        std::lock_guard<std::mutex> lock(mutex_);
        return peer_ != nullptr;
    }
    // Whether an Advise was ever accepted.
    bool Advised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return advised_;
    }

private:
    ~TestEndpoint() = default;
    static unsigned char ReadByte(uint32_t n, size_t i) {
        return static_cast<unsigned char>(n * 131u + i * 7u + (i >> 9));
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    ULONG refs_ = 1;
    ISequentialStream* peer_ = nullptr;
    bool advised_ = false;
    bool keepWrites_ = true;
    size_t writes_ = 0;
    bool answerReads_ = false;
    size_t reads_ = 0;
    std::deque<std::vector<unsigned char>> received_;
    WriteHandler onWrite_;
    std::function<void(TestEndpoint&)> onAdvise_;
    std::function<void(TestEndpoint&, ULONG)> onRelease_;
};

// A class object that makes TestEndpoints and keeps a reference on each, so that a test can
// look at them; DropAll ends their sessions and lets them go.
class TestFactory final : public IClassFactory {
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
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        TestEndpoint* endpoint = new TestEndpoint;
        std::function<void(TestEndpoint&)> made;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made = onMade_;
        }
        if (made) made(*endpoint);
        const HRESULT hr = endpoint->QueryInterface(riid, ppv);
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::mutex> lock(mutex_);
            endpoint->AddRef();
            made_.push_back(endpoint);
            cv_.notify_all();
        }
        endpoint->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return E_FAIL; }

    void OnMade(std::function<void(TestEndpoint&)> made) {
        std::lock_guard<std::mutex> lock(mutex_);
        onMade_ = std::move(made);
    }
    // The first endpoint made (the factory's reference stands for the caller's); null at the
    // deadline.
    TestEndpoint* First(std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, deadline, [&] { return !made_.empty(); })) return nullptr;
        return made_.front();
    }
    // Every endpoint made so far, once count of them were; empty at the deadline.
    std::vector<TestEndpoint*> Made(size_t count, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, deadline, [&] { return made_.size() >= count; })) return {};
        return made_;
    }
    // Ends the session of every advised endpoint and gives up the factory's references.
    void DropAll() {
        std::vector<TestEndpoint*> made;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made.swap(made_);
        }
        for (TestEndpoint* endpoint : made) {
            if (endpoint->Advised()) endpoint->DropPeerAndSession();
            endpoint->Release();
        }
    }
    ULONG Count() const { return refs_.load(); }

private:
    ~TestFactory() { DropAll(); }
    std::atomic<ULONG> refs_{1};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<TestEndpoint*> made_;
    std::function<void(TestEndpoint&)> onMade_;
};

// The bytes of test message n of the given length: a pattern that shows a lost, doubled or
// reordered byte.
inline std::vector<unsigned char> Pattern(uint32_t n, size_t length) {
    std::vector<unsigned char> bytes(length);
    uint32_t x = 0x9e3779b9u * (n + 1);
    for (size_t i = 0; i < length; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// A line of a child's output, for the parent that reads it.
inline void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A result code as a child prints it.
inline std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(hr));
    return text;
}

// Collects the layer's log lines. Never destroyed, since the layer's threads may log while the
// process exits.
class LogCapture {
public:
    static LogCapture& Instance() {
        static LogCapture* capture = new LogCapture;
        return *capture;
    }
    static void Install() { SetLogFunction(&LogCapture::Line); }
    // Waits for a line that contains text.
    bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [&] {
            for (const std::string& line : lines_) {
                if (line.find(text) != std::string::npos) return true;
            }
            return false;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // The lines so far that contain text.
    std::vector<std::string> LinesWith(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> found;
        for (const std::string& line : lines_) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }

private:
    static void Line(const char* line) {
        std::fprintf(stderr, "[orucom log %d] %s\n", (int)getpid(), line);
        LogCapture& self = Instance();
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.lines_.emplace_back(line);
        self.cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

}  // namespace comtest
