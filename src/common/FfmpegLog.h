#pragma once

// Routes FFmpeg's own messages (av_log) into the component's log instead of standard error.
// Each message line becomes one log line, module "FFmpeg", text "level = [%1], msg = [%2]".
// Messages above FFmpeg's log level (av_log_get_level) are dropped, as FFmpeg drops them;
// at most kFfmpegLinesPerSecond lines are written in any second, and the number left out is
// written with the next line that passes.

namespace vela {

constexpr int kFfmpegLinesPerSecond = 20;

// Installs the bridge; only the first call in the process does anything. Thread-safe.
void InstallFfmpegLog();

// While one lives, FFmpeg's note that `context` (a codec context) opens with more threads than
// FFmpeg advises is left out of the log: a codec opened with that many on
// purpose would write it on every open. Every other line passes.
class QuietThreadCountNote {
public:
    explicit QuietThreadCountNote(const void* context);
    ~QuietThreadCountNote();
    QuietThreadCountNote(const QuietThreadCountNote&) = delete;
    QuietThreadCountNote& operator=(const QuietThreadCountNote&) = delete;

private:
    int entry = -1;  // its place among the quiet contexts, -1 when they were all taken
};

}  // namespace vela
