#pragma once

#include "TransportLog.hpp"
#include "TransporterWatch.hpp"

#include <orutransport/Interfaces.hpp>

#include <boost/shared_ptr.hpp>

namespace conformance {

// The common body of a harness whose client sessions reach a server on a transporter of its
// own: T is the transporter class, S its server class. A harness derives from it, makes both
// transporters with Adopt, starts server_ and answers Start (see Harness.hpp).
template <class T, class S>
class ClientServerHarness {
public:
    // What the server's listeners send goes back to the client session.
    static constexpr bool kReceivingIsAPeer = true;

    orutransport::Transporter& Client() { return *client_; }
    orutransport::Listenable& Receiving() { return *serverSide_; }
    bool ReleaseClient() { return clientWatch_.Release(client_); }
    bool TearDown() {
        const bool clientEnded = client_ ? clientWatch_.Release(client_) : true;
        server_.reset();
        const bool serverEnded = serverSide_ ? serverWatch_.Release(serverSide_) : true;
        return clientEnded && serverEnded;
    }

protected:
    // Keeps both transporters, watched and logging into the capture; false when either is empty.
    bool Adopt(boost::shared_ptr<T> client, boost::shared_ptr<T> serverSide) {
        client_ = client;
        serverSide_ = serverSide;
        if (!client_ || !serverSide_) return false;
        clientWatch_.Watch(client_);
        serverWatch_.Watch(serverSide_);
        serverSide_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        client_->SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
        return true;
    }

    boost::shared_ptr<T> client_;
    boost::shared_ptr<T> serverSide_;
    boost::shared_ptr<S> server_;

private:
    testsupport::TransporterWatch clientWatch_;
    testsupport::TransporterWatch serverWatch_;
};

}  // namespace conformance
