/*
 * Gathers one log message as UTF-16 text and hands it to DoLog on destruction, so a temporary
 * writes its line when its full expression ends. The level is checked once, in the constructor;
 * with it disabled, the append overloads leave the text empty. Text starts in a buffer inside the
 * object and moves to the heap when it outgrows that.
 */
#include "common/LogLine.h"

#include <cstring>
#include <limits>
#include <new>

#include <QString>

#include "corvabase/corvabase.h"

LogLine::LogLine(const char* module, int level, const char* file, int line, const char* function)
    : text_(inline_),
      module_(module),
      level_(level),
      file_(file),
      line_(line),
      function_(function) {
    inline_[0] = 0;
    enabled_ = IsLogLevelEnabled(static_cast<unsigned short>(level));
}

LogLine::~LogLine() {
    // Called for a disabled level too, with empty text, and before the heap buffer is freed.
    DoLog(static_cast<unsigned short>(level_), module_, file_, static_cast<unsigned short>(line_),
          function_, text_);
    if (text_ != inline_) {
        delete[] text_;
    }
}

LogLine& LogLine::append(const char16_t* text) {
    if (enabled_ && text) {
        appendUnits(text, std::char_traits<char16_t>::length(text));
    }
    return *this;
}

LogLine& LogLine::append(const std::u16string& text) {
    if (enabled_) {
        appendUnits(text.data(), text.size());
    }
    return *this;
}

LogLine& LogLine::append(const QString& text) {
    // QString holds UTF-16 already; no conversion is needed.
    if (enabled_) {
        appendUnits(reinterpret_cast<const char16_t*>(text.utf16()),
                    static_cast<size_t>(text.size()));
    }
    return *this;
}

void LogLine::appendUnits(const char16_t* units, size_t n) {
    if (n == 0) {
        return;
    }
    const uint64_t needed = uint64_t(length_) + n;
    if (needed > capacity_) {
        // A line too long for 32-bit sizes is not extended (the text so far is kept).
        if (needed >= std::numeric_limits<uint32_t>::max() / 2) {
            return;
        }
        uint64_t size = kInlineUnits;
        // The extra unit is for the terminating zero: 1000 units need a size of at least 1001. The
        // bound above keeps the doubled size within 32 bits.
        while (size < needed + 1) {
            size *= 2;
        }
        char16_t* grown = new (std::nothrow) char16_t[size];
        if (!grown) {
            return;  // out of memory: the line keeps what it has
        }
        std::memcpy(grown, text_, length_ * sizeof(char16_t));
        grown[length_] = 0;
        if (text_ != inline_) {
            // `units` must not point into the old buffer, which is gone before the new text is
            // copied.
            delete[] text_;
        }
        text_ = grown;
        capacity_ = static_cast<uint32_t>(size - 1);
    }
    std::memcpy(text_ + length_, units, n * sizeof(char16_t));
    length_ += static_cast<uint32_t>(n);
    text_[length_] = 0;
}
