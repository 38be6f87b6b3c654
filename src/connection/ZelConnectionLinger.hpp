#pragma once

// The connection layer's own: the last stage of a closed connection's socket.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>

class ZelConnectionEnv;

// A closed connection's socket, its sending direction shut down, held open until the peer ends
// its side, an error, or the environment's linger period, and then closed. Closing a TCP socket
// that still has unread input makes the kernel answer with a reset instead of an orderly end,
// and the reset makes the peer's kernel throw away what we wrote that the peer has not read
// yet. Reading and discarding until the peer's end lets everything written arrive.
// It costs the descriptor and a fixed scratch buffer; a peer that keeps sending cannot hold it
// past the period. Owned by the environment's table and by its own pending completions.
// Network thread only.
class ZelConnectionLinger : public boost::enable_shared_from_this<ZelConnectionLinger> {
public:
    // Takes socket over (leaving it not open) and lingers on it; false, and socket untouched,
    // when it should be closed at once: the peer has ended or broken the stream already, the
    // period is 0, or the environment is not running or is not on this thread. Pending
    // operations of the old owner complete with operation_aborted, as a close would make them.
    static bool Begin(ZelConnectionEnv& env, uint32_t connectionId, boost::asio::ip::tcp::socket& socket);

    // Closes the socket now and leaves the environment's table. Idempotent.
    void Close();

    ZelConnectionLinger(const ZelConnectionLinger&) = delete;
    ZelConnectionLinger& operator=(const ZelConnectionLinger&) = delete;

private:
    ZelConnectionLinger(ZelConnectionEnv& environment, uint32_t connectionId, boost::asio::ip::tcp::socket&& s);

    void ReadSome();
    static void StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes,
                                  boost::shared_ptr<ZelConnectionLinger> linger);
    static void StaticTimeout(const boost::system::error_code& ec, boost::shared_ptr<ZelConnectionLinger> linger);

    ZelConnectionEnv& env;
    const uint32_t id;  // the connection's, for the log
    const int32_t period;  // milliseconds
    boost::asio::ip::tcp::socket socket;
    boost::asio::steady_timer timer;
    bool closed;
    uint64_t discarded;  // bytes read and thrown away
    unsigned char scratch[2048];
};
