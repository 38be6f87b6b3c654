// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

#include <orutransport/connection/ZelConnectionMessage.hpp>

#include <boost/function.hpp>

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

protected:
    virtual bool ProcessMessage(Header& hdr, Message& message) override;

private:
    bool ProcessDataPushMessage(Header& hdr, Message& message);
};

typedef boost::function<int(ZelConnectionBlock*, ZelConnectionBlock::DataPushMessage&)> ZelDataIncomingHandler;
