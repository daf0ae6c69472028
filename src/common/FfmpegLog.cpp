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
// its own pieces until the line ends.
thread_local std::string pendingLine;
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

void logFFmpeg(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) {
        return;
    }
    if (context && context == quietThreadCount && level == AV_LOG_WARNING &&
        std::strstr(format, "thread count greater than")) {
        return;
    }
    char piece[1024];
    const int needed =
        av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    pendingLine += piece;
    // A piece cut short, or pieces that never end a line, are written as they stand.
    const bool cut = needed >= static_cast<int>(sizeof piece) || pendingLine.size() > 4096;
    if (!cut && (pendingLine.empty() || pendingLine.back() != '\n')) {
        return;
    }
    if (!pendingLine.empty() && pendingLine.back() == '\n') {
        pendingLine.pop_back();
    }
    std::string line;
    line.swap(pendingLine);
    WriteLine(level, line);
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
