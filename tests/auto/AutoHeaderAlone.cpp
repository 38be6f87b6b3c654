// Compiles only when the auto transport's public header stays free of Boost.Asio and of the
// component-object headers: a host that uses the auto transport pays for neither.

#include <orutransport/AutoTransport.hpp>

#ifdef BOOST_ASIO_VERSION
#error "AutoTransport.hpp brings in Boost.Asio"
#endif

// Each declaration below conflicts with a class of the same name, had its header come in.
namespace orucom {
enum IUnknown {};
}
namespace orutransport {
enum ComTransportEndPointContainer {};
enum ComTransportEndPoint {};
}
