// This is a public header file, it must only include public header files.
#pragma once

#define ORUCOM_API __attribute__((visibility("default")))
