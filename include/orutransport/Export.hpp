// This is a public header file, it must only include public header files.
#pragma once

#if defined(ORUTRANSPORT_STATIC)
#define ORUTRANSPORT_API
#elif defined(ORUTRANSPORT_BUILDING)
#define ORUTRANSPORT_API __attribute__((visibility("default")))
#else
#define ORUTRANSPORT_API __attribute__((visibility("default")))
#endif

// printf-style checking for the library's own variadic log functions.
#define ORUTRANSPORT_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
