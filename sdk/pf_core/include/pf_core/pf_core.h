#pragma once

// The effects SDK core: compiles and links effect shader programs for the filter library and
// reports what goes wrong through a log callback. Needs a current GL context for the GL calls.

#define PF_CORE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Log levels: a line is reported when its level is at most the current log level.
enum { PF_LOG_ERROR = 0, PF_LOG_WARNING = 1, PF_LOG_INFO = 2, PF_LOG_DEBUG = 3 };

// Receives one formatted line ("[pf_core] error: ...") and the SDK's current log level.
typedef void (*PF_LogCallback2)(const char* fmtMsg, int currentLogLevel);

// Registers the callback (null: lines go nowhere). Returns 0.
PF_CORE_API int PF_SetLogCallback2(PF_LogCallback2 callback);

// The current log level; PF_LOG_WARNING at start.
PF_CORE_API int PF_GetLogLevel(void);
PF_CORE_API void PF_SetLogLevel(int level);

// Reports a line at that level through the callback (printf-style format).
PF_CORE_API void PF_Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Compiles both shaders and links them into a program, binding attribute i of `attributes` to
// location i before the link. `name` names the program in log lines. Returns the program
// name, or 0 when a shader does not compile or the program does not link; the compiler's or
// linker's message is reported as an error line.
PF_CORE_API unsigned PF_BuildProgram(const char* vertexSource, const char* fragmentSource,
                                     const char* const* attributes, int attributeCount,
                                     const char* name);

// Deletes a program made by PF_BuildProgram (0 is ignored).
PF_CORE_API void PF_DeleteProgram(unsigned program);

#ifdef __cplusplus
}
#endif
