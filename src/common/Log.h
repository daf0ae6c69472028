#pragma once

// The component's log: every line has a severity and goes through a Qt logging category of its
// module, so a host controls it as it does its own (QT_LOGGING_RULES, QLoggingCategory, its
// message handler):
//
//   vela.player       the facade: clips that do not play, refused frames
//   vela.effect       the effect stage: the GPU support probe, frames not shown
//   vela.mediafilter  the filter library's messages
//   vela.prismfilter  the shader library's messages (compile and link errors)
//   vela.ffmpeg       FFmpeg's messages
//
// By default only warnings and errors are written. CORVABASE_LOG_LEVEL set to 1 or more turns
// every severity on (rules in QT_LOGGING_RULES still apply over that), and 0 turns the log off.
// With CORVABASE_LOG naming a file, the lines go to that file through corvabase (LogLine, with
// the line's module, file and function); otherwise to Qt's message handler (standard error
// unless the host installs its own). Any thread.

#include <QLoggingCategory>
#include <QString>

namespace vela {

enum class LogSeverity { Debug, Info, Warning, Error };

// The category of a module ("VelaPlayer", "EffectMgr", "MediaFilter", "PrismFilter", "FFmpeg").
const QLoggingCategory& LogCategory(const char* module);

// Whether a line of this module and severity is written (so that its text need not be built).
bool LogEnabled(const char* module, LogSeverity severity);

// Writes one line. `file` is the source file below the source root without its extension
// ("effect/EffectMgr"), `function` the logging method ("EffectMgr::slotShowFrame").
void Log(LogSeverity severity, const char* module, const char* file, int line, const char* function,
         const QString& text);

}  // namespace vela
