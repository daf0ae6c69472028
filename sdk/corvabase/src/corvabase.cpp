// corvabase logging: level gate from CORVABASE_LOG_LEVEL, lines to CORVABASE_LOG or stderr.

#include "corvabase/corvabase.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The settings start at their defaults, and each is replaced only by a usable value: a level that
// is no number or a file that cannot be opened changes nothing.
struct Config {
    long maxLevel = 1;
    int fd = STDERR_FILENO;

    Config() {
        if (const char* level = std::getenv("CORVABASE_LOG_LEVEL")) {
            char* end = nullptr;
            errno = 0;
            const long v = std::strtol(level, &end, 10);
            // end moves only if a number was read, so "x" keeps the default while "3x" gives 3.
            // errno was cleared above because strtol reports overflow only through it.
            if (end != level && errno == 0) {
                maxLevel = v;
            }
        }
        if (const char* path = std::getenv("CORVABASE_LOG")) {
            if (*path) {
                // O_APPEND puts each write at the current end of the file, even when several
                // processes log to it; O_CLOEXEC keeps the descriptor out of programs started by
                // exec.
                const int f = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (f >= 0) {
                    fd = f;  // kept open for the life of the process
                }
            }
        }
    }
};

const Config& config() {
    static const Config c;  // read once, thread-safe initialisation
    return c;
}

// Appends UTF-16 text as UTF-8; a lone surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, const char16_t* text) {
    for (const char16_t* p = text; *p; ++p) {
        uint32_t cp = *p;
        // Reading p[1] stays in bounds: *p is not the terminator, so p[1] is at worst the
        // terminator, which fails the test. The pair D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        // The ranges choose one to four bytes. U+00E9 takes two, C3 A9; U+1F600 takes four, F0 9F
        // 98 80.
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
}

}  // namespace

extern "C" bool IsLogLevelEnabled(unsigned short level) {
    // Level 0 is never written, and a maximum of 0 or below lets nothing through.
    return level >= 1 && level <= config().maxLevel;
}

// Line form: "2024-05-01 12:34:56.789 [1] tid 4242 VelaPlayer VelaPlayer:120
// VelaPlayer::OnCacheFrame: text".
static void WriteLine(unsigned short level, const char* module, const char* file,
                      unsigned short line, const char* function, const char16_t* text) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    char head[96];
    const int n =
        std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03ld [%u] tid %ld ",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_sec, ts.tv_nsec / 1000000,
                      static_cast<unsigned>(level), static_cast<long>(syscall(SYS_gettid)));
    std::string out(head, n > 0 ? static_cast<size_t>(n) : 0);
    out += module ? module : "";
    out += ' ';
    out += file ? file : "";
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += function ? function : "";
    out += ": ";
    if (text) {
        AppendUtf8(out, text);
    }
    out += '\n';

    // One write per line, so that lines of concurrent callers never interleave in an appended
    // file.
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
        const ssize_t w = write(config().fd, p, left);
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

extern "C" void DoLog(unsigned short level, const char* module, const char* file,
                      unsigned short line, const char* function, const char16_t* text) {
    if (!IsLogLevelEnabled(level)) {
        return;
    }
    // A C function, called from destructors among others: a line that finds no memory for
    // its text is dropped rather than let an exception out.
    try {
        WriteLine(level, module, file, line, function, text);
    } catch (...) {
    }
}
