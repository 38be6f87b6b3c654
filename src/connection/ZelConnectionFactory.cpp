/*
 * Builds connections for an environment and a parent: each factory allocates its own connection
 * type, then both use one completion step, which returns the connection initialised or an empty
 * pointer.
 */
#include <orutransport/connection/ZelConnectionFactory.hpp>

#include <orutransport/connection/ZelConnectionBlock.hpp>
#include <orutransport/connection/ZelConnectionRaw.hpp>

ZelConnectionFactory::~ZelConnectionFactory() {}

ZelConnectionRawFactory::~ZelConnectionRawFactory() {}

boost::shared_ptr<ZelConnection> ZelConnectionRawFactory::BuildConnection(ZelConnectionEnv* env,
                                                                          ZelConnectionParent* parent) {
    return BuildConnectionComplete(boost::shared_ptr<ZelConnectionRaw>(new ZelConnectionRaw(env, parent)));
}

boost::shared_ptr<ZelConnectionRaw> ZelConnectionRawFactory::BuildConnectionComplete(
    boost::shared_ptr<ZelConnectionRaw> connection) {
    if (!connection) return connection;
    // Init takes the owning pointer as its argument, so it runs here, once a shared_ptr holds the
    // object, and not from the constructor.
    if (!connection->Init(connection)) {
        connection->Close();
        return boost::shared_ptr<ZelConnectionRaw>();
    }
    return connection;
}

ZelConnectionBlockFactory::~ZelConnectionBlockFactory() {}

boost::shared_ptr<ZelConnection> ZelConnectionBlockFactory::BuildConnection(ZelConnectionEnv* env,
                                                                            ZelConnectionParent* parent) {
    // Held as the raw base to fit the completion step; boost's shared_ptr still deletes it as a
    // ZelConnectionBlock.
    return BuildConnectionComplete(boost::shared_ptr<ZelConnectionRaw>(new ZelConnectionBlock(env, parent)));
}
