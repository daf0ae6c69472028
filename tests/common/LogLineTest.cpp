// LogLine against a recording stand-in for corvabase's two functions, defined here so that
// the test sees exactly what reaches DoLog (the executable's definitions take precedence).

#include <string>
#include <vector>

#include <QString>
#include <gtest/gtest.h>

#include "common/LogLine.h"

namespace {

struct Logged {
    unsigned short level;
    // Copies, because the caller's pointers need not outlive the DoLog call.
    std::string module, file;
    unsigned short line;
    std::string function;
    std::u16string text;
};

std::vector<Logged> logged;
unsigned short maxLevel = 1;
int gateCalls = 0;

// The letters run on from `first`, so Units(3, u'b') is "bcd" and a part copied to the wrong place
// shows up.
std::u16string Units(size_t n, char16_t first) {
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char16_t>(first + i % 26);
    }
    return s;
}

}  // namespace

extern "C" bool IsLogLevelEnabled(unsigned short level) {
    ++gateCalls;
    return level >= 1 && level <= maxLevel;
}

extern "C" void DoLog(unsigned short level, const char* module, const char* file,
                      unsigned short line, const char* function, const char16_t* text) {
    // std::string cannot be built from a null pointer, so these tests must pass names that are not
    // null.
    logged.push_back({level, module, file, line, function, text});
}

class LogLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        logged.clear();
        maxLevel = 1;
        gateCalls = 0;
    }
};

TEST_F(LogLineTest, BufferGrowth) {
    // Capacity leaves out the terminator: 511 units fit inline, and growth goes through 1023, 2047
    // and 4095 to 8191. The appends 100, 5000 and 3 make 5103 units, too many for 4095, hence
    // 8191.
    struct {
        std::vector<size_t> appends;
        uint32_t capacity;
        bool inlineBuffer;
    } cases[] = {
        {{}, 511, true},           {{0}, 511, true},          {{511}, 511, true},
        {{510, 1}, 511, true},     {{512}, 1023, false},      {{511, 1}, 1023, false},
        {{300, 300}, 1023, false}, {{1023}, 1023, false},     {{1024}, 2047, false},
        {{1500}, 2047, false},     {{512, 600}, 2047, false}, {{100, 5000, 3}, 8191, false},
    };
    for (const auto& c : cases) {
        std::u16string expected;
        {
            LogLine line("M", 1, "f", 1, "F");
            char16_t first = u'a';
            // Each part starts one letter later than the one before, so parts that are swapped or
            // repeated do not compare equal.
            for (size_t n : c.appends) {
                const std::u16string part = Units(n, first++);
                line.append(part);
                expected += part;
            }
            SCOPED_TRACE(testing::Message() << "case of " << c.appends.size() << " appends, "
                                            << expected.size() << " units");
            EXPECT_EQ(line.length(), expected.size());
            EXPECT_EQ(line.capacity(), c.capacity);
            EXPECT_EQ(line.usesInlineBuffer(), c.inlineBuffer);
            EXPECT_EQ(std::u16string(line.text(), line.length()), expected);
            EXPECT_EQ(line.text()[line.length()], u'\0');
        }
        // back() on an empty vector is undefined, so this has to stop the test.
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().text, expected);
    }
}

TEST_F(LogLineTest, AppendFormsAndChaining) {
    {
        LogLine line("VelaPlayer", 1, "VelaPlayer", 120, "VelaPlayer::OnCacheFrame");
        line.append(u"a-").append(std::u16string(u"b-"));
        line << QString("c-") << QString("%1").arg(42);
        line.append(static_cast<const char16_t*>(nullptr));
        line.append(QString());
        // Built without a length, so it relies on the terminator. The null pointer and the empty
        // QString have added nothing.
        EXPECT_EQ(std::u16string(line.text()), u"a-b-c-42");
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(gateCalls, 1);  // the level is asked once per line
    const Logged& l = logged[0];
    EXPECT_EQ(l.level, 1);
    EXPECT_EQ(l.module, "VelaPlayer");
    EXPECT_EQ(l.file, "VelaPlayer");
    EXPECT_EQ(l.line, 120);
    EXPECT_EQ(l.function, "VelaPlayer::OnCacheFrame");
    EXPECT_EQ(l.text, u"a-b-c-42");
}

TEST_F(LogLineTest, DisabledLevelStillLogsAttributesWithEmptyText) {
    // Set before the line is built, because the level is asked only once per line.
    maxLevel = 0;
    {
        LogLine line("EffectMgr", 1, "effect/EffectMgr", 77, "EffectMgr::slotShowFrame");
        EXPECT_FALSE(line.enabled());
        // 2000 units would not fit inline, so an inline buffer afterwards shows that the text was
        // dropped before any growth.
        line << QString(2000, QChar('x'));
        line.append(u"more");
        EXPECT_EQ(line.length(), 0u);
        EXPECT_TRUE(line.usesInlineBuffer());
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, 1);
    EXPECT_EQ(logged[0].module, "EffectMgr");
    EXPECT_EQ(logged[0].file, "effect/EffectMgr");
    EXPECT_EQ(logged[0].line, 77);
    EXPECT_EQ(logged[0].function, "EffectMgr::slotShowFrame");
    EXPECT_EQ(logged[0].text, u"");
}

TEST_F(LogLineTest, NonAsciiReachesDoLogUnchanged) {
    // Cyrillic, CJK and a character outside the BMP (a surrogate pair).
    const QString name = QString::fromUtf8("файл 視頻 🎬.mp4");
    { LogLine("VelaPlayer", 1, "VelaPlayer", 5, "VelaPlayer::OnCacheFrame") << name; }
    ASSERT_EQ(logged.size(), 1u);
    // size() counts UTF-16 units, so the emoji counts as two.
    EXPECT_EQ(logged[0].text, std::u16string(reinterpret_cast<const char16_t*>(name.utf16()),
                                             static_cast<size_t>(name.size())));
    // Compared with a literal as well, so that the check does not rest on QString's decoding
    // alone.
    EXPECT_EQ(logged[0].text, u"файл 視頻 🎬.mp4");
}
