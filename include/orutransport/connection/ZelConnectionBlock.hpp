// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orutransport/connection/ZelConnectionMessage.hpp>

#include <boost/function.hpp>

#include <vector>

// The message connection of the data-push protocol: message id 1, whose body is one payload,
// byte for byte. Every other id, an empty body or a missing data handler closes the
// connection. Network thread only.
class ORUTRANSPORT_API ZelConnectionBlock : public ZelConnectionMessage {
public:
    static const int kDataPushId = 1;

    // One payload, shared with whoever supplied or receives it; never copied.
    class ORUTRANSPORT_API DataPushMessage : public ZelConnectionMessage::ProtocolMessage {
    public:
        DataPushMessage();
        explicit DataPushMessage(orutransport::MessageBuffer payload);
        virtual ~DataPushMessage();
        // Takes the reader's whole buffer as data.
        virtual bool Deserialize(Message& reader) override;
        // Attaches data as the tail: the payload vector itself is queued.
        virtual bool Serialize(Message& writer) override;
        // True exactly when data holds at least one byte.
        virtual bool IsValid() override;

        orutransport::MessageBuffer data;
    };

    ZelConnectionBlock(ZelConnectionEnv* environment, ZelConnectionParent* owner);
    virtual ~ZelConnectionBlock();

    // Run on the network thread for each message received; zero (or a throw) closes the
    // connection. It may keep a share of the message's data, not the message itself.
    // Set by the owner inside its accept or connect handler, before Start.
    boost::function<int(ZelConnectionBlock*, DataPushMessage&)> dataHandler;

    // When set, replaces dataHandler: run on the network thread once per read with the payloads
    // of every message that read completed, in order (a message refused by the connection ends
    // the list and then closes the connection). The handler may take the payloads out of the
    // vector; zero (or a throw) closes the connection. Set it before Start.
    boost::function<int(ZelConnectionBlock*, std::vector<orutransport::MessageBuffer>&)> burstHandler;

protected:
    virtual bool ProcessMessage(Header& hdr, Message& message) override;
    virtual bool ReadBurstEnd() override;

private:
    bool ProcessDataPushMessage(Header& hdr, Message& message);

    std::vector<orutransport::MessageBuffer> burst;  // payloads for burstHandler, in order
};

typedef boost::function<int(ZelConnectionBlock*, ZelConnectionBlock::DataPushMessage&)> ZelDataIncomingHandler;
