/*
 * Times ping-pong round trips between two processes, either as COM calls on an object in the child
 * or as length-prefixed frames on a Unix domain socket. In both variants the parent publishes an
 * endpoint under a name made for this run, starts the child with that name, and times each
 * exchange on its own thread. In the COM variant the child connects by advising a sink on the
 * parent's connection point, and the parent then calls Write on that sink. In the socket variant
 * the child answers each frame with its size alone. The endpoint must exist before the child
 * starts, as the child tries to reach it once and does not retry.
 */
#include "UnixRunner.hpp"

#include "BenchChild.hpp"
#include "Measure.hpp"

#include <orucom/Runtime.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace orubench {

namespace {

using namespace orucom;

// The IUnknown of an object that offers one interface besides IUnknown and counts its own
// references; Derived is deleted when the count reaches 0.
template <class Derived, class Interface>
class OneInterface : public Interface {
public:
    // Keeps a reference to iid, not a copy, so the argument must outlive the object; the derived
    // classes pass the interface constants.
    explicit OneInterface(const IID& iid) : iid_(iid) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != iid_) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        // The caller owns the reference added here and has to release it.
        this->AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        // Only the thread that brings the count to 0 sees left == 0, so the object is deleted
        // once. The cast is needed because the destructor is not virtual.
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    // Protected, so that nobody can delete through the base and skip the derived members. The
    // derived destructors are private, which is why each class befriends this template.
    ~OneInterface() = default;

private:
    const IID& iid_;
    // Starts at 1: whoever creates the object holds the first reference and must release it.
    std::atomic<ULONG> refs_{1};
};

// The connection point that the child advises its sink on; the parent writes into that sink.
class SinkCatcher final : public OneInterface<SinkCatcher, IConnectionPoint> {
    friend class OneInterface<SinkCatcher, IConnectionPoint>;

public:
    SinkCatcher() : OneInterface(IID_IConnectionPoint) {}
    HRESULT GetConnectionInterface(IID* pIID) override {
        if (!pIID) return E_POINTER;
        *pIID = IID_ISequentialStream;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        void* stream = nullptr;
        // The query also gives the reference that sink_ will hold. It runs before the lock is
        // taken, as the sink belongs to another process and a call to it should not hold up
        // TakeSink.
        if (FAILED(sink->QueryInterface(IID_ISequentialStream, &stream))) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard<std::mutex> lock(mutex_);
        // One sink at a time: the reference just obtained is given back, and the one already held
        // stays.
        if (sink_) {
            static_cast<ISequentialStream*>(stream)->Release();
            return CONNECT_E_ADVISELIMIT;
        }
        sink_ = static_cast<ISequentialStream*>(stream);
        *cookie = 1;
        // Wakes TakeSink, which may already be waiting for the child.
        advised_.notify_all();
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumConnections(IEnumConnections** ppEnum) override {
        if (ppEnum) *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    // The advised sink with its reference, for the caller; null at the deadline.
    ISequentialStream* TakeSink(std::chrono::steady_clock::duration deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers a sink advised before the wait began as well as spurious wakeups.
        if (!advised_.wait_for(lock, deadline, [&] { return sink_ != nullptr; })) return nullptr;
        ISequentialStream* sink = sink_;
        // The reference moves to the caller; left in place, it would be released a second time by
        // the destructor.
        sink_ = nullptr;
        return sink;
    }

private:
    ~SinkCatcher() {
        // Releases a sink that was advised but never taken, for example one that came after the
        // deadline.
        if (sink_) sink_->Release();
    }
    std::mutex mutex_;
    std::condition_variable advised_;
    ISequentialStream* sink_ = nullptr;
};

// Hands out the catcher as its instances.
class CatcherFactory final : public OneInterface<CatcherFactory, IClassFactory> {
    friend class OneInterface<CatcherFactory, IClassFactory>;

public:
    explicit CatcherFactory(SinkCatcher* catcher) : OneInterface(IID_IClassFactory), catcher_(catcher) {
        catcher_->AddRef();
    }
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        // Each call answers the same catcher with one more reference, so the sink the child
        // advises lands in the object the parent waits on.
        return catcher_->QueryInterface(riid, ppv);
    }
    HRESULT LockServer(BOOL) override { return E_FAIL; }

private:
    ~CatcherFactory() { catcher_->Release(); }
    SinkCatcher* catcher_;
};

// The child's stream: takes every Write whole and says so, touching nothing.
class CountingSink final : public OneInterface<CountingSink, ISequentialStream> {
    friend class OneInterface<CountingSink, ISequentialStream>;

public:
    CountingSink() : OneInterface(IID_ISequentialStream) {}
    HRESULT Read(void*, ULONG, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        return S_FALSE;
    }
    // The data is not read here, so the time the parent measures is that of the call and its
    // transfer, without any work by the receiver.
    HRESULT Write(const void*, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

private:
    ~CountingSink() = default;
};

// A class id of this run: the parent's pid and the clock, so parallel runs never meet.
GUID RunClsid() {
    GUID g{};
    g.Data1 = static_cast<uint32_t>(getpid());
    const uint64_t now = static_cast<uint64_t>(BenchClock::now().time_since_epoch().count());
    g.Data2 = static_cast<uint16_t>(now);
    g.Data3 = static_cast<uint16_t>(now >> 16);
    // The shifts run 24, 32, 40, 48 and then repeat, so the last four bytes equal the first four
    // and no shift reaches 64.
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(now >> (8 * (i % 4) + 24));
    return g;
}

// Writes 8 + 4 + 4 + 16 = 32 hex digits without dashes, which fit the 40 bytes with their
// terminator. GuidFromName reads the same layout, so the two formats must change together.
std::string GuidName(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x%04x%04x%02x%02x%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0],
                  g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

bool GuidFromName(const std::string& name, GUID& g) {
    // %02x stores a whole unsigned int, so the last eight bytes are read into wider variables and
    // narrowed afterwards.
    unsigned d4[8];
    if (std::sscanf(name.c_str(), "%08x%04hx%04hx%02x%02x%02x%02x%02x%02x%02x%02x", &g.Data1, &g.Data2, &g.Data3, &d4[0],
                    &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]) != 11)
        return false;
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(d4[i]);
    return true;
}

// The child gets the parent's transport so that RunUnixChild picks the matching half, and the size
// and count of the same run.
std::vector<std::string> ChildArgs(const BenchOptions& options, const std::string& name) {
    return {"lat", "--transport", options.transport, "--size", std::to_string(options.size), "--count",
            std::to_string(options.count), "--name", name};
}

bool RunComLayer(const BenchOptions& options, LatencyResult& result, std::string& why) {
    if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
        why = "com-layer: CoInitializeEx failed";
        return false;
    }
    const GUID clsid = RunClsid();
    SinkCatcher* catcher = new SinkCatcher;
    CatcherFactory* factory = new CatcherFactory(catcher);
    DWORD cookie = 0;
    const HRESULT registered = CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    // The registration holds its own reference, so the creator's can go at once; after a failed
    // registration this deletes the factory.
    factory->Release();
    bool ok = false;
    BenchChild child;
    ISequentialStream* sink = nullptr;
    if (registered != S_OK) {
        why = "com-layer: CoRegisterClassObject failed";
    } else if (!child.Start(ChildArgs(options, GuidName(clsid)), [] {})) {
        // The exit callback does nothing, as there is no completion to fail here; a child that
        // never advises is noticed when TakeSink reaches its deadline.
        why = "com-layer: could not start the child";
    } else if (!(sink = catcher->TakeSink(kRunDeadline))) {
        why = "com-layer: the child never advised its sink";
        child.Kill();
    } else {
        const std::vector<unsigned char> payload = MakePayload(options.size);
        result.rttUs.reserve(options.count);
        ok = true;
        for (uint64_t n = 0; n < options.count && ok; ++n) {
            ULONG written = 0;
            const BenchClock::time_point sent = BenchClock::now();
            const HRESULT hr = sink->Write(payload.data(), static_cast<ULONG>(payload.size()), &written);
            const BenchClock::time_point back = BenchClock::now();
            // A short count is a failure even when the call answers S_OK, since the sink always
            // takes a Write whole.
            if (hr != S_OK || written != payload.size()) {
                why = "com-layer: Write " + std::to_string(n) + " failed";
                ok = false;
            }
            result.rttUs.push_back(MicrosecondsBetween(sent, back));
        }
        result.rssKb = PeakRssKb();
        sink->Release();
        if (!ok) child.Kill();
    }
    if (registered == S_OK) CoRevokeClassObject(cookie);
    catcher->Release();
    CoUninitialize();
    // Finish stands left of the && so that it runs after a failed run too, and its own failure
    // fails a run whose calls all succeeded.
    return child.Finish(why) && ok;
}

int RunComLayerChild(const BenchOptions& options) {
    GUID clsid{};
    if (!GuidFromName(options.name, clsid) || CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 1;
    IClassFactory* factory = nullptr;
    IConnectionPoint* point = nullptr;
    CountingSink* sink = new CountingSink;
    DWORD cookie = 0;
    // Each step needs the pointer from the one before, and && stops at the first failure, leaving
    // later pointers null for the checks below.
    bool ok = CoGetClassObject(clsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)) == S_OK &&
              factory->CreateInstance(nullptr, IID_IConnectionPoint, reinterpret_cast<void**>(&point)) == S_OK &&
              point->Advise(sink, &cookie) == S_OK;
    if (!ok) std::fprintf(stderr, "orutransport-bench child: could not advise the parent\n");
    // Hold the connection until the parent has made its calls.
    if (ok) ok = BenchChild::WaitForRelease(kChildDeadline);
    if (point) point->Release();
    if (factory) factory->Release();
    // Drops only the creator's reference; the proxies and the sink must be released before
    // CoUninitialize.
    sink->Release();
    CoUninitialize();
    return ok ? 0 : 1;
}

// ---- raw-unix ----

std::string Errno(const char* what) { return std::string("raw-unix: ") + what + ": " + std::strerror(errno); }

// Builds an address in Linux's abstract namespace: the first byte of sun_path stays 0 and no file
// is created, so there is nothing to unlink. Every byte within the length counts as part of such a
// name, so the length must stop at its end. A 32-digit name gives 19 + 32 = 51 bytes and a length
// of 2 + 1 + 51 = 54.
socklen_t UnixAddress(const std::string& name, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string full = "orutransport-bench-" + name;
    std::memcpy(address.sun_path + 1, full.data(), full.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + full.size());
}

// Loops because a stream may deliver fewer bytes than asked for. End of stream and errors both
// answer false, and a length of 0 succeeds without a read.
bool ReadAll(int fd, void* buffer, size_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* head, size_t headLength, const void* body, size_t bodyLength) {
    iovec parts[2] = {{const_cast<void*>(head), headLength}, {const_cast<void*>(body), bodyLength}};
    iovec* next = parts;
    int count = bodyLength > 0 ? 2 : 1;
    while (count > 0) {
        const ssize_t n = writev(fd, next, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        size_t left = static_cast<size_t>(n);
        // Steps over the parts that went out whole and trims the one cut short. With a 4-byte head
        // and a 64-byte body, a write of 10 leaves 6 after the head, so the next writev starts at
        // body byte 6 with 58 to go.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

bool RunRawUnix(const BenchOptions& options, LatencyResult& result, std::string& why) {
    const std::string name = GuidName(RunClsid());
    sockaddr_un address;
    const socklen_t length = UnixAddress(name, address);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 1) != 0) {
        why = Errno("listen");
        if (listener >= 0) close(listener);
        return false;
    }
    BenchChild child;
    if (!child.Start(ChildArgs(options, name), [] {})) {
        close(listener);
        why = "raw-unix: could not start the child";
        return false;
    }
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // One child makes one connection, so the listener is no longer needed, whether accept
    // succeeded or not.
    close(listener);
    if (fd < 0) {
        why = Errno("accept");
        child.Kill();
        return false;
    }
    const std::vector<unsigned char> payload = MakePayload(options.size);
    const uint32_t size = static_cast<uint32_t>(options.size);
    result.rttUs.reserve(options.count);
    bool ok = true;
    for (uint64_t n = 0; n < options.count && ok; ++n) {
        uint32_t answer = 0;
        const BenchClock::time_point sent = BenchClock::now();
        // With a 64-byte payload, 68 bytes go out and 4 come back. The size travels in host byte
        // order, which both ends share on one machine.
        ok = WriteAll(fd, &size, sizeof size, payload.data(), payload.size()) && ReadAll(fd, &answer, sizeof answer) &&
             answer == size;
        const BenchClock::time_point back = BenchClock::now();
        if (!ok) why = "raw-unix: round trip " + std::to_string(n) + " failed";
        result.rttUs.push_back(MicrosecondsBetween(sent, back));
    }
    result.rssKb = PeakRssKb();
    close(fd);  // the child reads the end and exits
    if (!ok) child.Kill();
    return child.Finish(why) && ok;
}

int RunRawUnixChild(const BenchOptions& options) {
    sockaddr_un address;
    const socklen_t length = UnixAddress(options.name, address);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        std::fprintf(stderr, "orutransport-bench child: %s\n", Errno("connect").c_str());
        return 1;
    }
    std::vector<unsigned char> body(options.size);
    for (;;) {
        uint32_t size = 0;
        if (!ReadAll(fd, &size, sizeof size)) break;  // the parent is done
        // A size other than the one from the command line ends the child. The answer goes out only
        // after the whole body is read, so the round trip includes its full delivery.
        if (size != body.size() || !ReadAll(fd, body.data(), body.size()) || !WriteAll(fd, &size, sizeof size, nullptr, 0)) {
            close(fd);
            return 1;
        }
    }
    close(fd);
    // Reached only once the parent has closed its end, as nothing else ends the loop without an
    // error exit.
    return BenchChild::WaitForRelease(kChildDeadline) ? 0 : 1;
}

}  // namespace

bool RunUnixLatency(const BenchOptions& options, LatencyResult& result, std::string& why) {
    return options.transport == "com-layer" ? RunComLayer(options, result, why) : RunRawUnix(options, result, why);
}

// Must choose by the same test as RunUnixLatency, or parent and child would speak different
// protocols.
int RunUnixChild(const BenchOptions& options) {
    return options.transport == "com-layer" ? RunComLayerChild(options) : RunRawUnixChild(options);
}

}  // namespace orubench
