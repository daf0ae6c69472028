#include "common/Log.h"

#include <QDebug>
#include <QMessageLogger>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/LogLine.h"
#include "corvabase/corvabase.h"
#include "platform/AddressSpace.h"

namespace {

// The address space a line may need at most (Qt's stream, the text, the handler's own; the
// heap may have to map a new megabyte for them), with room to spare for other threads.
constexpr size_t kLogRoomBytes = size_t{16} << 20;

// Every severity when CORVABASE_LOG_LEVEL asks for lines of level 1 or more; warnings and
// errors otherwise.
QtMsgType DefaultThreshold() {
    const char* level = std::getenv("CORVABASE_LOG_LEVEL");
    if (level && *level) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(level, &end, 10);
        if (end != level && errno == 0 && v >= 1) {
            return QtDebugMsg;
        }
    }
    return QtWarningMsg;
}

Q_LOGGING_CATEGORY(lcPlayer, "vela.player", DefaultThreshold())
Q_LOGGING_CATEGORY(lcEffect, "vela.effect", DefaultThreshold())
Q_LOGGING_CATEGORY(lcMediaFilter, "vela.mediafilter", DefaultThreshold())
Q_LOGGING_CATEGORY(lcPrismFilter, "vela.prismfilter", DefaultThreshold())
Q_LOGGING_CATEGORY(lcFfmpeg, "vela.ffmpeg", DefaultThreshold())

QtMsgType TypeOf(vela::LogSeverity severity) {
    switch (severity) {
        case vela::LogSeverity::Debug:
            return QtDebugMsg;
        case vela::LogSeverity::Info:
            return QtInfoMsg;
        case vela::LogSeverity::Warning:
            return QtWarningMsg;
        case vela::LogSeverity::Error:
            break;
    }
    return QtCriticalMsg;
}

// Read once: the file of corvabase's writer, when one is named.
bool ToCorvabase() {
    static const bool file = [] {
        const char* path = std::getenv("CORVABASE_LOG");
        return path && *path;
    }();
    return file;
}

bool Matches(const char* module, const char* name) {
    return module && std::strcmp(module, name) == 0;
}

}  // namespace

namespace vela {

const QLoggingCategory& LogCategory(const char* module) {
    if (Matches(module, "EffectMgr")) {
        return lcEffect();
    }
    if (Matches(module, "MediaFilter")) {
        return lcMediaFilter();
    }
    if (Matches(module, "PrismFilter")) {
        return lcPrismFilter();
    }
    if (Matches(module, "FFmpeg")) {
        return lcFfmpeg();
    }
    return lcPlayer();
}

bool LogEnabled(const char* module, LogSeverity severity) {
    // The component's lines are all of corvabase's level 1, which its level gate may turn off.
    return IsLogLevelEnabled(1) && LogCategory(module).isEnabled(TypeOf(severity));
}

void Log(LogSeverity severity, const char* module, const char* file, int line, const char* function,
         const QString& text) {
    if (!LogEnabled(module, severity)) {
        return;
    }
    // Qt's message handling does not survive an allocation failing inside it (QDebug's stream
    // is half made and then destroyed): under an address-space limit with little of it left,
    // the line is dropped.
    if (!platform::AddressSpaceRoom(kLogRoomBytes)) {
        return;
    }
    if (ToCorvabase()) {
        LogLine(module, 1, file, line, function) << text;
        return;
    }
    const QLoggingCategory& category = LogCategory(module);
    QMessageLogger logger(file, line, function, category.categoryName());
    switch (severity) {
        case LogSeverity::Debug:
            logger.debug(category).noquote() << text;
            break;
        case LogSeverity::Info:
            logger.info(category).noquote() << text;
            break;
        case LogSeverity::Warning:
            logger.warning(category).noquote() << text;
            break;
        case LogSeverity::Error:
            logger.critical(category).noquote() << text;
            break;
    }
}

}  // namespace vela
