/*
 * Turns the command line into a BenchOptions in two stages: a loop checks and stores each option
 * by itself, then the code below the loop tests the combination of mode, transport and child role.
 * The second stage has to come last, since options may arrive in any order. Parsing stops at the
 * first problem with its reason in error, and options may then be partly filled. A repeated option
 * overwrites the earlier value.
 */
#include "BenchOptions.hpp"

#include <cerrno>
#include <cstdlib>

namespace orubench {

namespace {

// Accepts plain decimal digits only. strtoull by itself would skip leading spaces and take a sign,
// turning "-1" into a huge value, so the first character must be a digit. out is written only on
// success.
bool ParseNumber(const char* text, unsigned long long min, unsigned long long max, unsigned long long& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // errno catches overflow, and the end check refuses trailing text such as "64k".
    if (errno != 0 || *end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

}  // namespace

bool IsUnixTransport(const std::string& transport) { return transport == "com-layer" || transport == "raw-unix"; }

bool ParseBenchOptions(int argc, char** argv, BenchOptions& options, std::string& error) {
    int next = 1;
    // Recognised only as the first argument; it unlocks --port and --name below.
    if (next < argc && std::string(argv[next]) == kChildCommand) {
        options.child = true;
        ++next;
    }
    if (next >= argc) {
        error = "no mode given";
        return false;
    }
    options.mode = argv[next++];
    if (options.mode != "thr" && options.mode != "lat" && options.mode != "sessions") {
        error = "unknown mode " + options.mode;
        return false;
    }
    bool sawTransport = false;
    for (int i = next; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        unsigned long long number = 0;
        // Each option takes a value, so this is checked before the name: a lone unknown option at
        // the end is reported as lacking its value.
        if (value == nullptr) {
            error = "option " + arg + " needs a value";
            return false;
        }
        if (arg == "--transport") {
            options.transport = value;
            if (options.transport != "socket" && options.transport != "com" && options.transport != "loopback" &&
                options.transport != "raw" && options.transport != "raw-batched" && !IsUnixTransport(options.transport)) {
                error = "unknown transport " + options.transport;
                return false;
            }
            sawTransport = true;
        } else if (arg == "--size") {
            // Empty messages are not carried by every transport; 1 GiB bounds a body allocation.
            if (!ParseNumber(value, 1, 1ULL << 30, number)) {
                error = "--size wants a whole number from 1 to 1073741824";
                return false;
            }
            options.size = number;
        } else if (arg == "--count") {
            if (!ParseNumber(value, 1, 1000000000ULL, number)) {
                error = "--count wants a whole number from 1 to 1000000000";
                return false;
            }
            options.count = number;
        } else if (arg == "--threads") {
            if (!ParseNumber(value, 1, 64, number)) {
                error = "--threads wants a whole number from 1 to 64";
                return false;
            }
            options.threads = static_cast<int>(number);
        } else if (arg == "--port" && options.child) {
            if (!ParseNumber(value, 1, 65535, number)) {
                error = "--port wants a port number";
                return false;
            }
            options.port = static_cast<uint16_t>(number);
        } else if (arg == "--name" && options.child) {
            options.name = value;
        } else {
            error = "unknown option " + arg;
            return false;
        }
        // Steps over the value; the loop's own increment steps over the option name.
        ++i;
    }
    if (options.mode == "sessions") {
        if (sawTransport && options.transport != "socket") {
            error = "sessions runs over the socket transport only";
            return false;
        }
        options.transport = "socket";
    } else if (!sawTransport) {
        // The default of socket does not stand in here: thr and lat must name their transport.
        error = options.mode + " needs --transport socket|com|loopback|raw|raw-batched";
        return false;
    }
    // The clock starts at the first message, so a throughput run needs a second one to time.
    if (options.mode == "thr" && !options.child && options.count < 2) {
        error = "thr needs --count 2 or more";
        return false;
    }
    if (IsUnixTransport(options.transport)) {
        if (options.mode != "lat") {
            error = options.transport + " runs lat only";
            return false;
        }
        if (options.child && options.name.empty()) {
            error = "the child needs --name";
            return false;
        }
        // Returns here because these transports use --name, and the port check below would refuse
        // their child.
        return true;
    }
    if (options.child && options.transport == "com") {
        if (options.name.empty()) {
            error = "the child needs --name";
            return false;
        }
    } else if (options.child && options.transport != "loopback" && options.port == 0) {
        // Zero means that no --port was given, as the parser accepts nothing below 1. A loopback
        // child is passed over here to get its own message below.
        error = "the child needs --port";
        return false;
    }
    if (options.child && options.transport == "loopback") {
        error = "the loopback transport runs in one process";
        return false;
    }
    return true;
}

}  // namespace orubench
