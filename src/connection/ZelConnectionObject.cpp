/*
 * Gives each connection object its environment pointer and an id drawn from that environment while
 * it is being built.
 */
#include <orutransport/connection/ZelConnectionObject.hpp>

#include <orutransport/connection/ZelConnectionEnv.hpp>

ZelConnectionObject::ZelConnectionObject(ZelConnectionEnv* environment)
    : env(environment), id(environment->GetNextConnID()) {}

ZelConnectionParent::ZelConnectionParent(ZelConnectionEnv* environment) : ZelConnectionObject(environment) {}

ZelConnectionParent::~ZelConnectionParent() {}
