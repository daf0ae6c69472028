#pragma once

// LogLine: builds one log line as UTF-16 text and hands it to corvabase's DoLog when the
// statement ends (the component's code logs through vela::Log, common/Log.h, which uses it when
// the lines go to corvabase's file). Make one per statement, append the message, let it go out
// of scope:
//
//     LogLine("EffectMgr", 1, "effect/EffectMgr", __LINE__, "EffectMgr::EffectMgr")
//         << QString("effect mgr init m_iSupportState = [%1]").arg(state);
//
// The level is asked once, at construction; when it is off the appends do nothing, but DoLog
// still receives the line's attributes with an empty text. Lines up to 511 code units use
// the inline buffer; longer ones move to heap buffers of 1024, 2048, ... units. The text is
// always zero-terminated. A LogLine belongs to the thread that made it.

#include <cstdint>
#include <string>

class QString;

class LogLine {
public:
    static constexpr uint32_t kInlineUnits = 512;

    LogLine(const char* module, int level, const char* file, int line, const char* function);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // Zero-terminated UTF-16 text; null appends nothing.
    LogLine& append(const char16_t* text);
    LogLine& append(const std::u16string& text);
    LogLine& append(const QString& text);
    LogLine& operator<<(const QString& text) { return append(text); }

    // State of the text, for inspection.
    const char16_t* text() const { return text_; }
    uint32_t length() const { return length_; }
    uint32_t capacity() const { return capacity_; }
    bool usesInlineBuffer() const { return text_ == inline_; }
    bool enabled() const { return enabled_; }

private:
    void appendUnits(const char16_t* units, size_t n);

    char16_t inline_[kInlineUnits];
    char16_t* text_;                        // inline_ or a heap buffer of capacity_ + 1 units
    uint32_t length_ = 0;                   // units of text, without the terminator
    uint32_t capacity_ = kInlineUnits - 1;  // units that fit before the terminator
    const char* module_;
    int level_;
    const char* file_;
    int line_;
    const char* function_;
    bool enabled_;
};
