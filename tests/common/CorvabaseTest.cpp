// corvabase's DoLog and IsLogLevelEnabled, writing to a temporary file. The library reads its
// environment once, so every case runs in a child process of its own.

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QString>
#include <gtest/gtest.h>

#include "common/Log.h"
#include "common/LogLine.h"
#include "corvabase/corvabase.h"
#include "support/AddressLimit.h"

namespace {

// Each case forks a child that sets the log's environment variables and writes lines, then the
// parent reads the file back and compares. The child shares no memory with the parent, so its
// results come back only through the log file and its exit status. InChild waits for the child to
// end, which is why Lines may be called straight after it. The fixture gives every test a fresh
// directory, and MatchPrefix checks the parts of a line that change from run to run, such as time
// and thread id.
class CorvabaseTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so the template must be a writable array. The log file
    // itself is not created here.
    void SetUp() override {
        char dir[] = "/tmp/corvabase_testXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/log.txt";
    }
    // rmdir removes only an empty directory, so a test that puts another file in dir_ must unlink
    // it itself.
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }

    // Runs `body` in a child process with the given environment (empty value: unset).
    // The child's standard error goes to `stderrPath` when given.
    void InChild(const std::map<std::string, std::string>& env, const std::function<void()>& body,
                 const std::string& stderrPath = "") {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // These changes happen after the fork, so the parent's environment stays as it was for
            // the next case.
            for (const auto& kv : env) {
                if (kv.second.empty()) {
                    unsetenv(kv.first.c_str());
                } else {
                    setenv(kv.first.c_str(), kv.second.c_str(), 1);
                }
            }
            if (!stderrPath.empty()) {
                const int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
            body();
            // A failed expectation in the child is unknown to the parent's gtest, so it becomes
            // exit status 1. _exit skips the exit handlers and static destructors inherited from
            // the parent.
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child killed by a signal has no exit status, so this must hold before WEXITSTATUS is
        // read.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // A file that does not exist gives an empty list, the same as an empty file.
    std::vector<std::string> Lines(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) {
            lines.push_back(l);
        }
        return lines;
    }

    std::string dir_, path_;
};

// Whether `s` starts with `pattern`, where '9' in the pattern stands for any digit and '+'
// for one or more digits. Returns the length matched, or 0.
size_t MatchPrefix(const std::string& s, const std::string& pattern) {
    size_t i = 0;
    for (char p : pattern) {
        // '+' takes digits greedily: on "tid 4711 " it consumes all four and stops at the space. A
        // digit placed right after '+' in a pattern could therefore never match.
        if (p == '9' || p == '+') {
            if (i >= s.size() || !isdigit(static_cast<unsigned char>(s[i]))) {
                return 0;
            }
            ++i;
            while (p == '+' && i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) {
                ++i;
            }
        } else {
            if (i >= s.size() || s[i] != p) {
                return 0;
            }
            ++i;
        }
    }
    return i;
}

}  // namespace

TEST_F(CorvabaseTest, LineCarriesAttributesAndUtf8Text) {
    InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", ""}}, [] {
        // The temporary LogLine ends with the statement, and that is when the line is handed to
        // DoLog, before the child exits.
        LogLine("VelaPlayer", 1, "VelaPlayer", 123, "VelaPlayer::OnCacheFrame")
            << QString::fromUtf8("OnCacheFrame fail, file = [файл 視頻 🎬.mp4]");
    });
    const auto lines = Lines(path_);
    ASSERT_EQ(lines.size(), 1u);
    const size_t head = MatchPrefix(
        lines[0],
        "9999-99-99 99:99:99.999 [1] tid + VelaPlayer VelaPlayer:123 VelaPlayer::OnCacheFrame: ");
    ASSERT_GT(head, 0u) << lines[0];
    EXPECT_EQ(lines[0].substr(head), "OnCacheFrame fail, file = [файл 視頻 🎬.mp4]");
}

// A setting of n enables levels 1 to n, an unset or unreadable one acts as 1, and level 0 is never
// enabled.
TEST_F(CorvabaseTest, LevelGate) {
    struct {
        const char* setting;  // "" leaves the variable unset
        std::vector<int> enabled;
    } cases[] = {
        {"", {1}}, {"0", {}}, {"1", {1}}, {"3", {1, 2, 3}}, {"junk", {1}},
    };
    for (const auto& c : cases) {
        // The log is appended to, so lines left by the previous setting would be counted in this
        // one.
        unlink(path_.c_str());
        InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", c.setting}}, [&] {
            for (int level = 0; level <= 4; ++level) {
                const bool want =
                    std::find(c.enabled.begin(), c.enabled.end(), level) != c.enabled.end();
                EXPECT_EQ(IsLogLevelEnabled(static_cast<unsigned short>(level)), want)
                    << "level " << level;
                const std::u16string text = u"level " + std::u16string(1, u'0' + level);
                // DoLog is called for disabled levels too, which shows that it applies the gate by
                // itself. With "3", five calls leave three lines.
                DoLog(static_cast<unsigned short>(level), "M", "f", 1, "F", text.c_str());
            }
        });
        const auto lines = Lines(path_);
        ASSERT_EQ(lines.size(), c.enabled.size()) << "CORVABASE_LOG_LEVEL=" << c.setting;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Levels are tried in ascending order, so line i belongs to the i-th enabled level.
            EXPECT_NE(lines[i].find("level " + std::to_string(c.enabled[i])), std::string::npos);
        }
    }
}

TEST_F(CorvabaseTest, AppendsToFileAndFallsBackToStandardError) {
    { std::ofstream(path_) << "earlier line\n"; }
    InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", "1"}},
            [] { DoLog(1, "M", "f", 2, "F", u"appended"); });
    auto lines = Lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("F: appended"), std::string::npos);

    const std::string err = dir_ + "/stderr.txt";
    InChild(
        {{"CORVABASE_LOG", ""}, {"CORVABASE_LOG_LEVEL", "1"}},
        [] { DoLog(1, "M", "f", 3, "F", u"to stderr"); }, err);
    lines = Lines(err);
    // Removed once read, or TearDown could not remove the directory.
    unlink(err.c_str());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("M f:3 F: to stderr"), std::string::npos);
}

TEST_F(CorvabaseTest, OddInputs) {
    InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", "1"}}, [] {
        DoLog(1, nullptr, nullptr, 0, nullptr, nullptr);
        // A high surrogate followed by a letter and a low one with nothing before it: each must
        // come out as U+FFFD, the bytes EF BF BD.
        const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
        DoLog(1, "M", "f", 1, "F", lone);
    });
    const auto lines = Lines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" :0 : "), std::string::npos) << lines[0];
    // The literal is split because 'b' is a hex digit and would be read as part of the \xBD
    // escape.
    EXPECT_NE(lines[1].find("F: a\xEF\xBF\xBD"
                            "b\xEF\xBF\xBD"),
              std::string::npos)
        << lines[1];
}

TEST_F(CorvabaseTest, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", "1"}}, [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) {
                    // Long enough lines (past the inline buffer) to show any interleaving.
                    LogLine("M", 1, "f", 1, "F")
                        << QString("t=%1 i=%2 ").arg(t).arg(i) << QString(700, QChar('z'));
                }
            });
        }
        // Destroying a thread that is still joinable ends the process, and the child must not exit
        // before all lines are written.
        for (auto& th : threads) {
            th.join();
        }
    });
    const auto lines = Lines(path_);
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::set<std::pair<int, int>> seen;
    for (const auto& l : lines) {
        const size_t at = l.find(" F: t=");
        ASSERT_NE(at, std::string::npos) << l.substr(0, 120);
        int t = -1, i = -1, end = 0;
        // %n stores the characters consumed so far and does not count in the result, hence 2. The
        // blank before it skips the space, so at + end is the first 'z'.
        ASSERT_EQ(sscanf(l.c_str() + at, " F: t=%d i=%d %n", &t, &i, &end), 2);
        EXPECT_EQ(l.substr(at + end), std::string(700, 'z'));
        seen.insert({t, i});
    }
    // The set drops duplicates, so 2400 distinct pairs in 2400 lines mean that each line was
    // written exactly once.
    EXPECT_EQ(seen.size(), size_t(kThreads * kLines));
}

// The component's log with little address space left: the line is dropped before it reaches
// the writer (Qt's and the writer's allocations do not all survive a failure), the process
// goes on, and once the room is back lines are written again.
TEST_F(CorvabaseTest, LinesWaitForAddressSpace) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    InChild({{"CORVABASE_LOG", path_}, {"CORVABASE_LOG_LEVEL", "1"}}, [] {
        vela::Log(vela::LogSeverity::Warning, "VelaPlayer", "test", 1, "test", "before the cap");
        // A failed ASSERT returns from the lambda only; InChild then turns it into exit status 1.
        ASSERT_TRUE(vela_test::CapAddressSpace(4 << 20));
        vela::Log(vela::LogSeverity::Warning, "VelaPlayer", "test", 2, "test", "under the cap");
        vela_test::CapAddressSpace(0);
        vela::Log(vela::LogSeverity::Warning, "VelaPlayer", "test", 3, "test", "cap lifted");
    });
    const auto lines = Lines(path_);
    // Exactly two: a third line would mean that the one under the cap got through.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("before the cap"), std::string::npos);
    EXPECT_NE(lines[1].find("cap lifted"), std::string::npos);
}
