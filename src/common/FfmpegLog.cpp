#include "common/FfmpegLog.h"

#include <QString>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include <pthread.h>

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

// A message may arrive in pieces (FFmpeg writes a line in several calls); a thread's pieces are
// gathered in one of a few fixed slots until its line ends. Not in thread-local storage: a
// library loaded at run time has its thread-local block allocated on a thread's first use of it
// (a codec thread's first line), and the C library ends the process when that allocation fails.
// A slot's `used` and `owner` are guarded by the lock; its text, length and prefix flag belong to
// the owning thread while it holds the slot.
constexpr size_t kPieceBytes = 1024;
constexpr size_t kLineBytes = 4096;  // a line longer than this is written as it stands
constexpr int kSlots = 8;            // threads with a line in pieces at once; more write pieces
struct PendingLine {
    bool used = false;
    pthread_t owner{};
    size_t length = 0;
    int printPrefix = 1;
    char text[kLineBytes + kPieceBytes];
};
// Codec contexts whose thread-count note is left out while they open (QuietThreadCountNote).
constexpr int kQuietContexts = 16;
struct Pending {
    std::mutex lock;
    PendingLine lines[kSlots];
    const void* quiet[kQuietContexts] = {};
};
Pending& Gathered() {
    static Pending pending;
    return pending;
}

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

PendingLine* OwnSlot(Pending& pending, pthread_t self) {
    std::lock_guard<std::mutex> lock(pending.lock);
    for (PendingLine& slot : pending.lines) {
        if (slot.used && pthread_equal(slot.owner, self)) {
            return &slot;
        }
    }
    return nullptr;
}

PendingLine* TakeSlot(Pending& pending, pthread_t self) {
    std::lock_guard<std::mutex> lock(pending.lock);
    for (PendingLine& slot : pending.lines) {
        if (!slot.used) {
            slot.used = true;
            slot.owner = self;
            slot.length = 0;
            return &slot;
        }
    }
    return nullptr;
}

// Gives the slot back when the line leaves it, whether or not there is memory to write it.
struct SlotRelease {
    Pending& pending;
    PendingLine* slot;
    ~SlotRelease() {
        std::lock_guard<std::mutex> lock(pending.lock);
        slot->used = false;
        slot->length = 0;
        slot->printPrefix = 1;
    }
};

void LogPiece(void* context, int level, const char* format, va_list args) {
    Pending& pending = Gathered();
    if (context && level == AV_LOG_WARNING && std::strstr(format, "thread count greater than")) {
        std::lock_guard<std::mutex> lock(pending.lock);
        for (const void* quiet : pending.quiet) {
            if (quiet == context) {
                return;
            }
        }
    }
    const pthread_t self = pthread_self();
    PendingLine* slot = OwnSlot(pending, self);
    int printPrefix = slot ? slot->printPrefix : 1;
    char piece[kPieceBytes];
    const int needed =
        av_log_format_line2(context, level, format, args, piece, sizeof piece, &printPrefix);
    const size_t length = strnlen(piece, sizeof piece - 1);
    // A piece cut short, or pieces that never end a line, are written as they stand.
    bool cut = needed >= static_cast<int>(sizeof piece);
    if (!slot) {
        const bool ends = length > 0 && piece[length - 1] == '\n';
        if (!cut && !ends) {
            slot = TakeSlot(pending, self);
            if (slot) {
                std::memcpy(slot->text, piece, length);
                slot->length = length;
                slot->printPrefix = printPrefix;
                return;
            }
        }
        WriteLine(level, std::string(piece, ends ? length - 1 : length));
        return;
    }
    std::memcpy(slot->text + slot->length, piece, length);
    slot->length += length;
    cut = cut || slot->length > kLineBytes;
    const bool ends = slot->length > 0 && slot->text[slot->length - 1] == '\n';
    if (!cut && !ends) {
        slot->printPrefix = printPrefix;
        return;
    }
    std::string line;
    {
        SlotRelease release{pending, slot};
        line.assign(slot->text, ends ? slot->length - 1 : slot->length);
    }
    WriteLine(level, line);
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
    }
}

}  // namespace

namespace vela {

void InstallFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(logFFmpeg); });
}

QuietThreadCountNote::QuietThreadCountNote(const void* context) {
    Pending& pending = Gathered();
    std::lock_guard<std::mutex> lock(pending.lock);
    for (int i = 0; i < kQuietContexts; ++i) {
        if (!pending.quiet[i]) {
            pending.quiet[i] = context;
            entry = i;
            return;
        }
    }
}

QuietThreadCountNote::~QuietThreadCountNote() {
    if (entry < 0) {
        return;
    }
    Pending& pending = Gathered();
    std::lock_guard<std::mutex> lock(pending.lock);
    pending.quiet[entry] = nullptr;
}

}  // namespace vela
