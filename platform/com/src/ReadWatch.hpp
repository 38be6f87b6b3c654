#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace orucom {
namespace detail {

class Connection;

// Watches the sockets of connections, on one thread of its own, for two things (and runs one
// timed call, see CallAfter): bytes (or the end) arriving while the connection's reading turn
// is free, and room to send again once a send found the socket full. The reading turn is free
// while nobody reads a connection (it is idle, or part of a frame is in and the rest is late)
// and while its reader runs an incoming call; most calls end before anything else arrives, and
// then the thread takes the turn back without any other thread having been woken. Never
// destroyed: its thread may still wait while the process exits.
class ReadWatch {
public:
    static ReadWatch& Instance();

    // Any thread. Adds the connection's socket, watched for nothing; answers the key for the
    // calls below, or 0 when the watch's thread could not start (the calls below then do
    // nothing).
    uint64_t Add(const std::shared_ptr<Connection>& connection, int fd);
    // Any thread. Once the socket is readable, connection->Readable() runs on the watch thread,
    // once for each Arm, and perhaps once more: an event taken just before a Disarm and the next
    // Arm may still be reported after that Arm (a spare wake-up, which finds nothing to read or
    // the reading turn taken).
    void Arm(uint64_t key);
    void Disarm(uint64_t key);
    // Any thread. Once the socket takes bytes again (or failed), connection->Writable() runs on
    // the watch thread, once per call.
    void ArmWritable(uint64_t key);
    // Before the socket closes.
    void Remove(int fd, uint64_t key);
    // Any thread. Runs due() on the watch thread once delay has passed; a call made while
    // another is pending keeps whichever comes first (one caller uses it: the call threads'
    // retry). False when the watch has no thread, and nothing will run.
    bool CallAfter(std::chrono::milliseconds delay, void (*due)());

private:
    ReadWatch();
    void Run();
    void TimerFired();
    struct State;
    struct Entry;
    // Under the entry's mutex: watches its socket for what it still wants.
    void Update_Locked(uint64_t key, const Entry& entry);
    // Turns one interest of the socket on or off.
    void Want(uint64_t key, bool Entry::*interest, bool wanted);
    State* state_;
};

}  // namespace detail
}  // namespace orucom
