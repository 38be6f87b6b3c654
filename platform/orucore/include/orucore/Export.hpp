// This is a public header file, it must only include public header files.
#pragma once

#define ORUCORE_API __attribute__((visibility("default")))
