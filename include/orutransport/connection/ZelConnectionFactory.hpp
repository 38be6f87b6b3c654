// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>

#include <boost/shared_ptr.hpp>

class ZelConnection;
class ZelConnectionEnv;
class ZelConnectionParent;
class ZelConnectionRaw;

// Builds the connections of listeners and connectors; the factory decides their class.
// Not owned by its users: the caller of CreateListener or CreateConnector keeps it alive
// for as long as they exist.
class ORUTRANSPORT_API ZelConnectionFactory {
public:
    ZelConnectionFactory() {}
    ZelConnectionFactory(const ZelConnectionFactory&) {}
    ZelConnectionFactory& operator=(const ZelConnectionFactory&) { return *this; }
    virtual ~ZelConnectionFactory();

    // A new connection that already holds its own reference, or empty when its Init refused.
    // Network thread, called by the parent with itself. An allocation failure is thrown.
    virtual boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* env, ZelConnectionParent* parent) = 0;
};

// Builds ZelConnectionRaw connections.
class ORUTRANSPORT_API ZelConnectionRawFactory : public ZelConnectionFactory {
public:
    ZelConnectionRawFactory() {}
    ZelConnectionRawFactory(const ZelConnectionRawFactory& other) : ZelConnectionFactory(other) {}
    ZelConnectionRawFactory& operator=(const ZelConnectionRawFactory&) { return *this; }
    virtual ~ZelConnectionRawFactory();

    virtual boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* env, ZelConnectionParent* parent) override;
    // Runs the new connection's Init with the pointer itself; closes it and answers empty
    // when Init refuses.
    virtual boost::shared_ptr<ZelConnectionRaw> BuildConnectionComplete(boost::shared_ptr<ZelConnectionRaw> connection);
};

// Builds ZelConnectionBlock connections (data push); the socket transport's factory.
class ORUTRANSPORT_API ZelConnectionBlockFactory : public ZelConnectionRawFactory {
public:
    virtual ~ZelConnectionBlockFactory();

    virtual boost::shared_ptr<ZelConnection> BuildConnection(ZelConnectionEnv* env, ZelConnectionParent* parent) override;
};
