// This is a public header file, it must only include public header files.
// The whole public interface of the library.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>
#include <orutransport/Interfaces.hpp>
#include <orutransport/ListenerManager.hpp>
#include <orutransport/GenericTransporter.hpp>
#include <orutransport/GenericSession.hpp>
#include <orutransport/GenericServer.hpp>
#include <orutransport/SessionFacade.hpp>
#include <orutransport/LoopbackTransport.hpp>
#include <orutransport/SocketTransport.hpp>
#include <orutransport/ComTransport.hpp>
#include <orutransport/DeferredRelease.hpp>
