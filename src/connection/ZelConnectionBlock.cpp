/*
 * Accepts messages of a single id and passes their payloads on to the host. ProcessMessage refuses
 * other ids; ProcessDataPushMessage takes out the payload and either calls dataHandler at once or,
 * when a burstHandler is set, collects it in burst. ReadBurstEnd then delivers the collected list
 * in one call. The host's answer, or its throw, becomes the bool result of whichever call invoked
 * the handler.
 */
#include <orutransport/connection/ZelConnectionBlock.hpp>

#include <orutransport/connection/ZelConnectionLog.hpp>

#include <exception>

using orutransport::MessageBuffer;

// The value is given in the class; this definition gives the constant storage, so that it can be
// bound to a reference.
const int ZelConnectionBlock::kDataPushId;

namespace {

const std::size_t kBurstKeep = 256;

// A host handler's answer; a throw counts as zero and is logged.
template <typename Call>
bool CallHandler(ZelConnectionBlock* connection, Call call) {
    try {
        return call() != 0;
    } catch (const std::exception& e) {
        ZelConnectionLog("ZelConnectionBlock::ProcessDataPushMessage: exception in data handler, conn=%x: %s",
                         (unsigned)(uintptr_t)connection, e.what());
    } catch (...) {
        ZelConnectionLog("ZelConnectionBlock::ProcessDataPushMessage: exception in data handler, conn=%x",
                         (unsigned)(uintptr_t)connection);
    }
    return false;
}

}  // namespace

ZelConnectionBlock::DataPushMessage::DataPushMessage() : ProtocolMessage(kDataPushId) {}

ZelConnectionBlock::DataPushMessage::DataPushMessage(MessageBuffer payload)
    : ProtocolMessage(kDataPushId), data(payload) {}

ZelConnectionBlock::DataPushMessage::~DataPushMessage() {}

bool ZelConnectionBlock::DataPushMessage::Deserialize(Message& reader) {
    // Takes whatever is left of the message as the payload and returns true even if that is empty,
    // so the caller has to test the data itself.
    data = reader.GetBuffer();
    reader.ConsumeAll();
    return true;
}

bool ZelConnectionBlock::DataPushMessage::Serialize(Message& writer) {
    return writer.SetTail(data);
}

bool ZelConnectionBlock::DataPushMessage::IsValid() {
    return data && !data->empty();
}

ZelConnectionBlock::ZelConnectionBlock(ZelConnectionEnv* environment, ZelConnectionParent* owner)
    : ZelConnectionMessage(environment, owner) {}

ZelConnectionBlock::~ZelConnectionBlock() {}

bool ZelConnectionBlock::ProcessMessage(Header& hdr, Message& message) {
    ZelConnectionLog("ZelConnectionBlock::ProcessMessage: id=%d, len=%lld", (int)hdr.msgid,
                     (long long)hdr.bodyLength);
    if (hdr.msgid != (uint32_t)kDataPushId) {
        ZelConnectionLog("ZelConnectionBlock::ProcessMessage: illegal msgid=%d", (int)hdr.msgid);
        return false;
    }
    return ProcessDataPushMessage(hdr, message);
}

bool ZelConnectionBlock::ProcessDataPushMessage(Header& hdr, Message& message) {
    (void)hdr;
    DataPushMessage d;
    d.Deserialize(message);
    if (!d.data || d.data->empty() || message.GetReadRemaining() != 0) return false;
    // A burst handler takes precedence over dataHandler. True here means only that the payload was
    // stored; the host's verdict comes from ReadBurstEnd.
    if (!burstHandler.empty()) {
        try {
            burst.push_back(d.data);
            return true;
        } catch (const std::exception&) {
            ZelConnectionLog("ZelConnectionBlock::ProcessDataPushMessage: exception in data handler, conn=%x: %s",
                             (unsigned)(uintptr_t)this, "no memory for the payload");
            return false;
        }
    }
    if (dataHandler.empty()) return false;
    return CallHandler(this, [&] { return dataHandler(this, d); });
}

bool ZelConnectionBlock::ReadBurstEnd() {
    if (burst.empty()) return true;
    const bool ok = CallHandler(this, [&] { return burstHandler(this, burst); });
    // Done whatever the handler answered, so that no payload is delivered twice. Clearing keeps
    // the capacity: a list that held 300 buffers still exceeds kBurstKeep (256), and only the swap
    // below gives its storage back.
    burst.clear();
    // A long burst's list is not kept by a connection that may now go idle.
    if (burst.capacity() > kBurstKeep) std::vector<MessageBuffer>().swap(burst);
    return ok;
}
