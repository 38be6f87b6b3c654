// This is a public header file, it must only include public header files.
#pragma once

#include <orutransport/Export.hpp>
#include <orutransport/Types.hpp>

// Formats one line of at most 4095 characters and hands it to the process-wide logger.
// Any thread. Returns at once, without formatting, while no logger is set.
ORUTRANSPORT_API void ZelConnectionLog(const char* format, ...) ORUTRANSPORT_PRINTF(1, 2);

// Replaces the process-wide logger of the connection layer; null silences the layer.
// Any thread; the logger must accept calls from several threads at once.
ORUTRANSPORT_API void ZelConnectionLogSetLogger(orutransport::ZelLogger logger);
ORUTRANSPORT_API orutransport::ZelLogger ZelConnectionLogGetLogger();
