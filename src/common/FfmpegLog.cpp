#include "common/FfmpegLog.h"

#include <QString>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "common/Log.h"
#include "platform/Platform.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

const char* const kFile = "common/FfmpegLog";

// Lines written in the current one-second window, and lines left out since the last written.
struct RateLimit {
    std::mutex lock;
    int64_t windowStart = 0;  // Now100ns
    int written = 0;
    int64_t dropped = 0;
};
RateLimit& Limit() {
    static RateLimit limit;
    return limit;
}

// A message may arrive in pieces (FFmpeg writes a line in several calls); each thread gathers
// its own pieces until the line ends. A plain buffer: a thread-local object with a destructor
// has the C library register that destructor on the thread's first line, which ends the
// process when memory has run out.
constexpr size_t kPieceBytes = 1024;
constexpr size_t kLineBytes = 4096;  // a line longer than this is written as it stands
thread_local char pendingLine[kLineBytes + kPieceBytes];
thread_local size_t pendingLength = 0;
thread_local int printPrefix = 1;
// The codec context whose thread-count note is left out (QuietThreadCountNote).
thread_local const void* quietThreadCount = nullptr;

void WriteLine(int level, const std::string& text) {
    int64_t dropped = 0;
    {
        RateLimit& limit = Limit();
        std::lock_guard<std::mutex> lock(limit.lock);
        const int64_t now = platform::Now100ns();
        if (limit.written == 0 || now - limit.windowStart >= 10000000) {
            limit.windowStart = now;
            limit.written = 0;
        }
        if (limit.written >= vela::kFfmpegLinesPerSecond) {
            ++limit.dropped;
            return;
        }
        ++limit.written;
        dropped = limit.dropped;
        limit.dropped = 0;
    }
    if (dropped > 0) {
        vela::Log(vela::LogSeverity::Info, "FFmpeg", kFile, __LINE__, "logFFmpeg",
                  QString("%1 lines left out").arg(dropped));
    }
    // FFmpeg's errors are the component's warnings; its warnings are notes (thread counts, a
    // weak format guess) that a host need not see.
    const vela::LogSeverity severity = level <= AV_LOG_FATAL     ? vela::LogSeverity::Error
                                       : level <= AV_LOG_ERROR   ? vela::LogSeverity::Warning
                                       : level <= AV_LOG_WARNING ? vela::LogSeverity::Info
                                                                 : vela::LogSeverity::Debug;
    vela::Log(severity, "FFmpeg", kFile, __LINE__, "logFFmpeg",
              QString("level = [%1], msg = [%2]").arg(level).arg(QString::fromUtf8(text.c_str())));
}

void LogPiece(void* context, int level, const char* format, va_list args) {
    if (context && context == quietThreadCount && level == AV_LOG_WARNING &&
        std::strstr(format, "thread count greater than")) {
        return;
    }
    char piece[kPieceBytes];
    const int needed =
        av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    const size_t length = strnlen(piece, sizeof piece - 1);
    std::memcpy(pendingLine + pendingLength, piece, length);
    pendingLength += length;
    // A piece cut short, or pieces that never end a line, are written as they stand.
    const bool cut = needed >= static_cast<int>(sizeof piece) || pendingLength > kLineBytes;
    const bool ends = pendingLength > 0 && pendingLine[pendingLength - 1] == '\n';
    if (!cut && !ends) {
        return;
    }
    const size_t lineLength = ends ? pendingLength - 1 : pendingLength;
    pendingLength = 0;  // taken, whether or not there is memory to write it
    WriteLine(level, std::string(pendingLine, lineLength));
}

// FFmpeg's log callback, on any of its threads (a codec's own among them): nothing may leave it.
// A line that finds no memory is dropped, with what was gathered of it.
void logFFmpeg(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) {
        return;
    }
    try {
        LogPiece(context, level, format, args);
    } catch (...) {
        pendingLength = 0;
    }
}

}  // namespace

namespace vela {

void InstallFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logFFmpeg); });
}

QuietThreadCountNote::QuietThreadCountNote(const void* context) : previous(quietThreadCount) {
    quietThreadCount = context;
}

QuietThreadCountNote::~QuietThreadCountNote() {
    quietThreadCount = previous;
}

}  // namespace vela
