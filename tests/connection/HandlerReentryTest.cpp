// A listener's accept handler and a connector's connect handler may close the connection they
// are offered, close their own parent, or throw. Each is a reject, handled once and safely; the
// parent goes on with the next connection unless the handler closed it.
#include "ConnTestSupport.hpp"

#include <orutransport/connection/ZelConnectionConnector.hpp>
#include <orutransport/connection/ZelConnectionListener.hpp>

#include <stdexcept>

using namespace conntest;

namespace {

enum class Parent { Listener, Connector };
enum class Action { ClosesConnection, ClosesParent, Throws };

struct ReentryCase {
    const char* name;
    Parent parent;
    Action action;
};

class HandlerReentry : public EnvTest, public ::testing::WithParamInterface<ReentryCase> {
protected:
    // The handler of both kinds: the action on the first connection, a keep for the others.
    int Handle(ZelConnectionParent* parent, ZelConnection* c) {
        if (c == nullptr) {
            idleCalls.Notify();
            return 1;
        }
        const bool first = offered++ == 0;
        if (!first) {
            kept.Notify();
            return 1;
        }
        static_cast<ZelConnectionRaw*>(c)->closeHandler = [this](ZelConnectionRaw*) { firstClosed.Notify(); };
        switch (GetParam().action) {
        case Action::ClosesConnection:
            c->Close();
            break;
        case Action::ClosesParent:
            if (GetParam().parent == Parent::Listener) {
                static_cast<ZelConnectionListener*>(parent)->Close();
            } else {
                static_cast<ZelConnectionConnector*>(parent)->Close();
            }
            break;
        case Action::Throws:
            throw std::runtime_error("handler failed");
        }
        return 1;
    }

    // Starts the parent; first is the raw end of the first connection it is offered.
    void Start(RawPeer& first) {
        if (GetParam().parent == Parent::Listener) {
            ASSERT_NE(0u, env.CreateListener(true, port, &factory, [this](ZelConnectionListener* l, ZelConnection* c) {
                return Handle(l, c);
            }));
            ASSERT_TRUE(first.Connect(port));
        } else {
            ASSERT_NE(0u, env.CreateConnector("127.0.0.1", acceptor.Port(), &factory,
                                              [this](ZelConnectionConnector* k, ZelConnection* c) { return Handle(k, c); },
                                              0, 30, 30, -1, -1));
            ASSERT_TRUE(acceptor.Accept(first));
        }
    }
    // The second connection: the listener accepts a new peer, the connector retries once.
    void Next(RawPeer& second) {
        if (GetParam().parent == Parent::Listener) {
            ASSERT_TRUE(second.Connect(port));
        } else {
            ASSERT_TRUE(acceptor.Accept(second));
        }
    }
    const char* RejectLine() const {
        return GetParam().parent == Parent::Listener
                   ? logtext::kAcceptRejected
                   : logtext::kConnectRejected;
    }
    const char* KeptLine() const {
        return GetParam().parent == Parent::Listener ? logtext::kAccepted
                                                     : logtext::kConnected;
    }

    // Members, so that they outlive the objects that the environment's stop closes.
    ZelConnectionBlockFactory factory;
    RawAcceptor acceptor;
    uint16_t port = 0;
    std::atomic<int> offered{0};
    testsupport::Signal firstClosed;
    testsupport::Signal kept;
    testsupport::Signal idleCalls;
};

TEST_P(HandlerReentry, HandlerActionRejectsTheConnectionOnceAndSafely) {
    RawPeer first;
    Start(first);
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(Log().WaitCount(RejectLine()));
    ASSERT_TRUE(firstClosed.Wait());
    if (GetParam().action == Action::ClosesParent) {
        // Closed: no further connection, no retry, no idle notice.
        if (GetParam().parent == Parent::Listener) {
            ASSERT_TRUE(Log().WaitCount("ZelConnectionListener:StartAccept: failing due to being stopped"));
            ASSERT_TRUE(RunOnNet(env, [] {}));
            EXPECT_EQ(Log().Count("ZelConnectionListener:StartAccept: in progress"), 1);
        } else {
            ASSERT_TRUE(Log().WaitCount(logtext::kConnectorClosed));
            ASSERT_TRUE(RunOnNet(env, [] {}));
            EXPECT_EQ(Log().Count("schedule retry with reason=2"), 0);
        }
        EXPECT_EQ(idleCalls.Count(), 0);
    } else {
        RawPeer second;
        Next(second);
        ASSERT_TRUE(Log().WaitCount(KeptLine()));
        ASSERT_TRUE(kept.Wait());
        if (GetParam().parent == Parent::Connector) {
            EXPECT_EQ(Log().Count("schedule retry with reason=2"), 1);
            EXPECT_EQ(Log().Count("ignoring superseded completion"), 0);
        }
        EXPECT_EQ(Log().Count("ILLEGAL STATE"), 0);
    }
    EXPECT_EQ(firstClosed.Count(), 1);
    EXPECT_EQ(offered.load(), GetParam().action == Action::ClosesParent ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HandlerReentry,
    ::testing::Values(ReentryCase{"ListenerClosesConnection", Parent::Listener, Action::ClosesConnection},
                      ReentryCase{"ListenerClosesListener", Parent::Listener, Action::ClosesParent},
                      ReentryCase{"ListenerThrows", Parent::Listener, Action::Throws},
                      ReentryCase{"ConnectorClosesConnection", Parent::Connector, Action::ClosesConnection},
                      ReentryCase{"ConnectorClosesConnector", Parent::Connector, Action::ClosesParent},
                      ReentryCase{"ConnectorThrows", Parent::Connector, Action::Throws}),
    [](const ::testing::TestParamInfo<ReentryCase>& p) { return std::string(p.param.name); });

}  // namespace
