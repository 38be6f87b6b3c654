/*
 * Lists the calls that can cross a connection with the lengths of their bodies, and translates
 * interface ids into the one-byte codes used in call headers. The lengths must agree with the
 * bodies that Proxy builds and the answers it reads.
 */
#include "Wire.hpp"

namespace orucom {
namespace wire {

namespace {
constexpr uint32_t kGuid = sizeof(GUID);
constexpr uint32_t kRef = sizeof(ItfRef);
constexpr uint32_t kWord = 4;
}  // namespace

// Answers whether the pair is known, then the lengths of the call's body and of its reply:
// FindConnectionPoint sends a GUID and gets an ItfRef. QueryInterface belongs to each interface,
// so it is tested before the switch.
Shape CallShape(uint8_t iface, uint8_t method) {
    if (iface >= kIfaceCount) return {false, 0, 0};
    if (method == kQueryInterface) return {true, kGuid, kRef};
    switch (iface) {
    case kClassFactory:
        if (method == kCreateInstance) return {true, kRef + kGuid, kRef + kWord};
        if (method == kLockServer) return {true, kWord, 0};
        break;
    case kStream:
        if (method == kRead) return {true, kWord, kWord};
        if (method == kWrite) return {true, kVariableLength, kWord};
        break;
    case kContainer:
        if (method == kEnumConnectionPoints) return {true, 0, 0};
        if (method == kFindConnectionPoint) return {true, kGuid, kRef};
        break;
    case kPoint:
        if (method == kGetConnectionInterface) return {true, 0, kGuid};
        if (method == kGetConnectionPointContainer) return {true, 0, kRef};
        if (method == kAdvise) return {true, kRef, 2 * kWord};
        if (method == kUnadvise) return {true, kWord, 0};
        if (method == kEnumConnections) return {true, 0, 0};
        break;
    default:
        break;
    }
    return {false, 0, 0};
}

// When the answer is false, iface is left as it was, so callers must not read it.
bool IfaceOf(REFIID riid, uint8_t& iface) {
    if (riid == IID_IUnknown) {
        iface = kUnknown;
    } else if (riid == IID_IClassFactory) {
        iface = kClassFactory;
    } else if (riid == IID_ISequentialStream) {
        iface = kStream;
    } else if (riid == IID_IConnectionPointContainer) {
        iface = kContainer;
    } else if (riid == IID_IConnectionPoint) {
        iface = kPoint;
    } else {
        return false;
    }
    return true;
}

}  // namespace wire
}  // namespace orucom
