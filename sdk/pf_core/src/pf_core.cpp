/*
 * Turns a vertex and a fragment source into a linked GL program, and sends formatted diagnostics
 * to one process-wide callback. PF_BuildProgram compiles each stage in turn, links them, and on
 * failure logs the driver's message and returns 0 with the shader and program objects it made
 * deleted. Both logging entry points end in vlog, which filters by the shared level before
 * formatting. The callback and level are atomics, so they can be changed while other threads log.
 */
#include "pf_core/pf_core.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Called without a lock of ours held, so a callback may take locks of its own.
std::atomic<PF_LogCallback2> g_callback{nullptr};
std::atomic<int> g_level{PF_LOG_WARNING};

// Values outside the enum, negative ones included, come out as "debug".
const char* levelName(int level) {
    switch (level) {
        case PF_LOG_ERROR:
            return "error";
        case PF_LOG_WARNING:
            return "warning";
        case PF_LOG_INFO:
            return "info";
        default:
            return "debug";
    }
}

void vlog(int level, const char* format, va_list args) {
    // Read once, so the filter and the value handed to the callback agree even if the level
    // changes meanwhile.
    const int current = g_level.load();
    if (level > current) {
        return;
    }
    // The measuring pass consumes its argument list, so it works on a copy and leaves args intact
    // for the real formatting below.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    // One extra byte for the terminator vsnprintf writes; the resize below drops it again. For
    // "abc", n is 3, the buffer is 4 bytes and the final text 3.
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    const std::string line = std::string("[pf_core] ") + levelName(level) + ": " + text;
    if (PF_LogCallback2 callback = g_callback.load()) {
        callback(line.c_str(), current);
    }
}

void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

// GL's reported length includes the terminator, so a log "bad\n" has length 5 and is trimmed to
// "bad". A length of 0 gives an empty string.
std::string shaderLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        glGetShaderInfoLog(shader, length, nullptr, &text[0]);
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

std::string programLog(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        glGetProgramInfoLog(program, length, nullptr, &text[0]);
    }
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) {
        text.pop_back();
    }
    return text;
}

GLuint compile(GLenum kind, const char* source, const char* name) {
    GLuint shader = glCreateShader(kind);
    if (shader == 0) {
        log(PF_LOG_ERROR, "%s: cannot create a shader (no current GL context?)", name);
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        // The info log belongs to the shader object, so it must be read before the delete below.
        log(PF_LOG_ERROR, "%s: %s shader does not compile: %s", name,
            kind == GL_VERTEX_SHADER ? "vertex" : "fragment", shaderLog(shader).c_str());
        glDeleteShader(shader);
        return 0;
    }
    return shader;
}

}  // namespace

extern "C" {

int PF_SetLogCallback2(PF_LogCallback2 callback) {
    g_callback.store(callback);
    return 0;
}

int PF_GetLogLevel(void) {
    return g_level.load();
}

void PF_SetLogLevel(int level) {
    // Stored unclamped: at -1 even error lines are dropped, since 0 > -1.
    g_level.store(level);
}

void PF_Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(level, format, args);
    va_end(args);
}

unsigned PF_BuildProgram(const char* vertexSource, const char* fragmentSource,
                         const char* const* attributes, int attributeCount, const char* name) {
    if (!name) {
        name = "program";
    }
    if (!vertexSource || !fragmentSource) {
        log(PF_LOG_ERROR, "%s: no shader source", name);
        return 0;
    }
    GLuint vs = compile(GL_VERTEX_SHADER, vertexSource, name);
    if (vs == 0) {
        return 0;
    }
    GLuint fs = compile(GL_FRAGMENT_SHADER, fragmentSource, name);
    if (fs == 0) {
        // The vertex shader is already compiled and would leak on this path.
        glDeleteShader(vs);
        return 0;
    }
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    for (int i = 0; i < attributeCount; ++i) {
        // Null entries are skipped without shifting later ones: {"a", null, "b"} binds b to
        // location 2.
        if (attributes && attributes[i]) {
            glBindAttribLocation(program, static_cast<GLuint>(i), attributes[i]);
        }
    }
    glLinkProgram(program);
    // A deleted shader is freed only once it is detached; the linked program keeps its executable
    // without them. This runs before the status check, so both outcomes release the shaders.
    glDetachShader(program, vs);
    glDetachShader(program, fs);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) {
        log(PF_LOG_ERROR, "%s: program does not link: %s", name, programLog(program).c_str());
        glDeleteProgram(program);
        return 0;
    }
    log(PF_LOG_DEBUG, "%s: program %u built", name, program);
    return program;
}

void PF_DeleteProgram(unsigned program) {
    if (program != 0) {
        glDeleteProgram(program);
    }
}

}  // extern "C"
