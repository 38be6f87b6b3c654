#pragma once

#include "BenchOptions.hpp"
#include "BenchResult.hpp"

#include <string>

namespace orubench {

// What an idle socket session costs the server. The parent starts a socket transporter, takes
// its peak resident set as the baseline, starts a server on 127.0.0.1, and lets the child open
// options.count client sessions to it. Once the server's open listener has run for every one
// of them, the parent takes its peak resident set again. The sessions stay idle throughout.
bool RunSessions(const BenchOptions& options, SessionsResult& result, std::string& why);
// The child: opens the sessions and keeps them until released; answers its exit code.
int RunSessionsChild(const BenchOptions& options);

}  // namespace orubench
