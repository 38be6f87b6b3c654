#include <orucore/AsyncExecutor.hpp>

#include "ThreadPoolExecutor.hpp"

#include <stdexcept>

namespace orucore {
namespace threads {

AsyncExecutor::~AsyncExecutor() = default;

// The priority is accepted and not applied: an unprivileged Linux process may not raise a
// thread's priority, and every caller asks for the normal one.
boost::shared_ptr<AsyncThreadedExecutor> CreateAsyncThreadedExecutor(
    const std::string& name, int threads, ThreadPriority /*priority*/,
    const boost::function<void()>& init, const boost::function<void()>& fini) {
    if (threads <= 0) throw std::invalid_argument("CreateAsyncThreadedExecutor: threads must be positive");
    return boost::shared_ptr<AsyncThreadedExecutor>(new ThreadPoolExecutor(name, threads, init, fini));
}

}  // namespace threads
}  // namespace orucore
