#pragma once

#include "Bytes.hpp"
#include "EventRecorder.hpp"
#include "LogTexts.hpp"
#include "RawSocket.hpp"
#include "TransportLog.hpp"
#include "TransporterWatch.hpp"
#include "WaitFor.hpp"

#include <orutransport/SocketTransport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sockettest {

namespace logtext = testsupport::logtext;

using namespace orutransport;

using testsupport::Bytes;
using testsupport::Pattern;
using testsupport::Text;
using Recorder = testsupport::EventRecorder;

// Every test logs into the capture, so that log lines can be asserted and a failure shows them.
inline void InstallLog(SocketTransport& t) {
    testsupport::TransportLog::Clear();
    t.SetLogger(&testsupport::TransportLog::Printf, &testsupport::TransportLog::ZelLine);
}

}  // namespace sockettest
