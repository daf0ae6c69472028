#pragma once

// corvabase logging: a level gate and a writer of finished log lines.
//
// Each line goes to the file named by the environment variable CORVABASE_LOG (appended to) or,
// when that is unset or cannot be opened, to standard error. Lines of levels 1 to
// CORVABASE_LOG_LEVEL (default 1; 0 turns logging off) are written. Both variables are read once,
// at the first call. Both functions may be called from any thread at any time.

#if defined(__GNUC__)
#define CORVABASE_API __attribute__((visibility("default")))
#else
#define CORVABASE_API
#endif

#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Whether lines of this level are written.
CORVABASE_API bool IsLogLevelEnabled(unsigned short level);

// Writes one line: time stamp, level, module, source file and line, function, then the text
// (UTF-16, zero-terminated; written as UTF-8). Lines of a level that is off are dropped. Any
// pointer may be null.
CORVABASE_API void DoLog(unsigned short level, const char* module, const char* file,
                         unsigned short line, const char* function, const char16_t* text);

#ifdef __cplusplus
}
#endif
