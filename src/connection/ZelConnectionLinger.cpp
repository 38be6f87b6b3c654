#include "ZelConnectionLinger.hpp"

#include <orutransport/connection/ZelConnectionEnv.hpp>
#include <orutransport/connection/ZelConnectionLog.hpp>

#include <cassert>
#include <chrono>
#include <exception>
#include <utility>

using boost::asio::ip::tcp;

ZelConnectionLinger::ZelConnectionLinger(ZelConnectionEnv& environment, uint32_t connectionId, tcp::socket&& s)
    : env(environment),
      id(connectionId),
      period(environment.GetLingerPeriod()),
      socket(std::move(s)),
      timer(environment.GetIoService()),
      closed(false),
      discarded(0) {}

bool ZelConnectionLinger::Begin(ZelConnectionEnv& env, uint32_t connectionId, tcp::socket& socket) {
    if (env.GetLingerPeriod() <= 0 || !socket.is_open() || !env.CanLinger()) return false;
    // A peer that has ended or reset the stream sends nothing more, and there is nobody left
    // to read what we wrote: nothing to wait for.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return false;
    unsigned char probe = 0;
    socket.receive(boost::asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec && ec != boost::asio::error::would_block) return false;

    // The old owner's reads and writes must not go on against the socket in its new hands.
    socket.cancel(ec);
    boost::shared_ptr<ZelConnectionLinger> linger;
    try {
        linger.reset(new ZelConnectionLinger(env, connectionId, std::move(socket)));
        env.LingerAdd(linger);
        linger->ReadSome();
        linger->timer.expires_after(std::chrono::milliseconds(linger->period));
        linger->timer.async_wait(
            [linger](const boost::system::error_code& error) { StaticTimeout(error, linger); });
    } catch (const std::exception&) {
        ZelConnectionLog("ZelConnectionLinger::Begin: id=%lu, could not linger, closing at once",
                         (unsigned long)connectionId);
        if (linger) linger->Close();
        return false;  // the caller closes the socket if it is still its own
    }
    ZelConnectionLog("ZelConnectionLinger::Begin: id=%lu, waiting up to %d ms for the peer's end",
                     (unsigned long)connectionId, (int)linger->period);
    return true;
}

void ZelConnectionLinger::Close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    try {
        timer.cancel();
    } catch (const std::exception&) {
    }
    socket.close(ec);
    // Last: the table may hold the last reference but one, which the caller has.
    env.LingerRemove(shared_from_this());
}

void ZelConnectionLinger::ReadSome() {
    boost::shared_ptr<ZelConnectionLinger> self = shared_from_this();
    socket.async_read_some(boost::asio::buffer(scratch),
                           [self](const boost::system::error_code& ec, std::size_t bytes) {
                               StaticReadHandler(ec, bytes, self);
                           });
}

void ZelConnectionLinger::StaticReadHandler(const boost::system::error_code& ec, std::size_t bytes,
                                            boost::shared_ptr<ZelConnectionLinger> linger) {
    if (linger->closed) return;
    assert(linger->env.IsNetworkThread());
    linger->discarded += bytes;
    if (ec) {
        // The peer's end (asio's eof) or a broken stream: either way nothing more will come.
        ZelConnectionLog("ZelConnectionLinger::StaticReadHandler: id=%lu, closing on err=%d, discarded=%lld",
                         (unsigned long)linger->id, ec.value(), (long long)linger->discarded);
        linger->Close();
        return;
    }
    try {
        linger->ReadSome();
    } catch (const std::exception&) {
        linger->Close();
    }
}

void ZelConnectionLinger::StaticTimeout(const boost::system::error_code& ec,
                                        boost::shared_ptr<ZelConnectionLinger> linger) {
    if (ec || linger->closed) return;
    ZelConnectionLog("ZelConnectionLinger::StaticTimeout: id=%lu, no end from the peer in %d ms, closing, discarded=%lld",
                     (unsigned long)linger->id, (int)linger->period, (long long)linger->discarded);
    linger->Close();
}
