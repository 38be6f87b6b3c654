// The frames that cross a connection of the layer. Both ends run on one machine, so every field
// is in the machine's own byte order. A frame is a header and `length` bytes of body.
#pragma once

#include <orucom/Interfaces.hpp>

#include <cstddef>
#include <cstdint>

namespace orucom {
namespace wire {

enum Kind : uint8_t {
    kCall = 1,          // a method of an object exported to the receiver's connection
    kReply = 2,         // the result of a call, matched by callId
    kRelease = 3,       // status references on object go back to the receiver, who exported them
    kClassRequest = 4,  // the registration's class object: body clsid and riid, object 0
};

// The interfaces that cross, as they travel.
enum Iface : uint8_t {
    kUnknown = 0,
    kClassFactory = 1,
    kStream = 2,
    kContainer = 3,
    kPoint = 4,
    kIfaceCount = 5,
};

// Method slots, as in each interface's slot order.
enum Method : uint8_t {
    kQueryInterface = 0,
    kAddRef = 1,
    kRelease_ = 2,
    // IClassFactory
    kCreateInstance = 3,
    kLockServer = 4,
    // ISequentialStream
    kRead = 3,
    kWrite = 4,
    // IConnectionPointContainer
    kEnumConnectionPoints = 3,
    kFindConnectionPoint = 4,
    // IConnectionPoint
    kGetConnectionInterface = 3,
    kGetConnectionPointContainer = 4,
    kAdvise = 5,
    kUnadvise = 6,
    kEnumConnections = 7,
};

// Read, Write and the enumerator methods: the caller passed the optional out pointer.
constexpr uint8_t kFlagOutGiven = 1;

struct Header {
    uint8_t kind;
    uint8_t iface;    // calls: the interface of the target
    uint8_t method;   // calls: the slot
    uint8_t flags;
    uint32_t callId;  // calls and replies
    uint64_t object;  // calls: the target; releases: the object
    uint32_t status;  // replies: the HRESULT; releases: the number of references
    uint32_t length;  // of the body
};
static_assert(sizeof(Header) == 24, "no padding in the header");

// An interface pointer as it travels in a body.
enum RefTag : uint8_t {
    kNull = 0,
    kSenderObject = 1,    // an object exported by the sender to this connection
    kReceiverObject = 2,  // an object that the receiver exported: it comes home as itself
};
struct ItfRef {
    uint8_t tag;
    uint8_t iface;
    uint16_t zero1;
    uint32_t zero2;
    uint64_t id;
};
static_assert(sizeof(ItfRef) == 16, "no padding in an interface reference");

// Body of the one call of each kind whose body has no fixed length.
constexpr uint32_t kVariableLength = 0xFFFFFFFFu;

// The body length of a call, kVariableLength for Write; 0 with valid false for a slot that
// does not cross (AddRef and Release never do) or does not exist.
struct Shape {
    bool valid;
    uint32_t request;
    uint32_t reply;  // fixed part; Read adds the bytes read
};
Shape CallShape(uint8_t iface, uint8_t method);

// The wire index of one of the five interface ids; false for any other id.
bool IfaceOf(REFIID riid, uint8_t& iface);

}  // namespace wire
}  // namespace orucom
