// VariantToJson and JsonToVariant: text form and type mapping, byte for byte.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <QDateTime>
#include <QStringList>
#include <QVariantHash>
#include <QVariantList>
#include <QVariantMap>
#include <gtest/gtest.h>

#include "common/Json.h"
#include "support/AddressLimit.h"

namespace {

// Tables of values and texts are run through VariantToJson and JsonToVariant, and the results are
// compared as bytes, as types and, for doubles, as bit patterns. Refused text shows as an invalid
// QVariant at the root, while an invalid QVariant inside a list is simply a JSON null. Since a
// bare number is refused as a root, number cases are wrapped in brackets and the single element is
// taken out again. The last test runs in a child process, because it caps the address space.
struct WriteCase {
    const char* name;
    QVariant value;
    QByteArray expected;
};

// QVariantMap keeps its keys sorted, so the order of the items here does not affect the text: b
// given before a is still written after it. A repeated key keeps its last value.
QVariantMap Map(std::initializer_list<std::pair<QString, QVariant>> items) {
    QVariantMap m;
    for (const auto& it : items) {
        m.insert(it.first, it.second);
    }
    return m;
}

}  // namespace

TEST(Json, WritesCompactTextByteForByte) {
    const QString escapes = QString::fromUtf8("\t\"\\/\x01");
    // Doubles are written with 15 significant digits and no trailing zeros, so 1/3 ends after
    // fifteen 3s and 100.0 becomes 100, which reads back as an integer. A float is widened first,
    // which brings out its own rounding: 0.1f gives 0.100000001490116. A QChar is written as its
    // digit value, or -1 when it is not a digit. Types without a mapping, such as byte arrays,
    // dates and hashes, become null instead of failing the whole text.
    const WriteCase cases[] = {
        {"empty map", QVariantMap(), "{}"},
        {"empty list", QVariantList(), "[]"},
        {"keys ascending", Map({{"b", 1}, {"a", "x"}}), R"({"a":"x","b":1})"},
        {"nested", Map({{"a", 1}, {"b", QVariantList{true, QVariant()}}}),
         R"({"a":1,"b":[true,null]})"},
        {"double 0.1", QVariantList{0.1}, "[0.1]"},
        {"double 100", QVariantList{100.0}, "[100]"},
        {"double 1e21", QVariantList{1e21}, "[1e+21]"},
        {"double small", QVariantList{1.5e-7}, "[1.5e-07]"},
        {"double 15 digits", QVariantList{1.0 / 3.0}, "[0.333333333333333]"},
        {"double negative", QVariantList{-2.5}, "[-2.5]"},
        {"double root", QVariant(0.1), "0.1"},
        {"float 0.1", QVariantList{QVariant(0.1f)}, "[0.100000001490116]"},
        // No JSON form: null, as Qt's own writer gives.
        {"infinity", QVariantList{std::numeric_limits<double>::infinity()}, "[null]"},
        {"minus infinity", QVariantList{-std::numeric_limits<double>::infinity()}, "[null]"},
        {"not a number", QVariantList{std::nan("")}, "[null]"},
        {"float infinity", QVariantList{QVariant(std::numeric_limits<float>::infinity())},
         "[null]"},
        {"negative zero", QVariantList{-0.0}, "[-0]"},
        // 15 digits of the largest doubles round beyond the range: these take 17.
        {"largest double", QVariantList{std::numeric_limits<double>::max()},
         "[1.7976931348623157e+308]"},
        {"minus largest double", QVariantList{-std::numeric_limits<double>::max()},
         "[-1.7976931348623157e+308]"},
        {"largest 15-digit double", QVariantList{1.79769313486231e308}, "[1.79769313486231e+308]"},
        {"char digit", QVariantList{QVariant(QChar('7'))}, "[7]"},
        {"char not digit", QVariantList{QVariant(QChar('x'))}, "[-1]"},
        {"integers",
         QVariantList{-1, 0u, 4294967295u, std::numeric_limits<qlonglong>::min(),
                      std::numeric_limits<qulonglong>::max()},
         "[-1,0,4294967295,-9223372036854775808,18446744073709551615]"},
        {"bools", QVariantList{true, false}, "[true,false]"},
        {"escapes", QVariantList{escapes}, R"(["\t\"\\/\u0001"])"},
        {"named escapes and 0x1F", QVariantList{QString::fromUtf8("\b\f\n\r\x1f")},
         R"(["\b\f\n\r\u001F"])"},
        {"zero inside string", QVariantList{QString(QChar(0)) + "a"}, R"(["\u0000a"])"},
        {"non-ASCII unchanged", Map({{QString::fromUtf8("ключ"), QString::fromUtf8("視頻 🎬")}}),
         QByteArray("{\"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87\":\"\xe8\xa6\x96\xe9\xa0\xbb "
                    "\xf0\x9f\x8e\xac\"}")},
        {"string list", QStringList{"a", "b"}, R"(["a","b"])"},
        {"byte array is null", QVariantList{QByteArray("abc")}, "[null]"},
        {"date is null", QVariantList{QDateTime::fromMSecsSinceEpoch(0)}, "[null]"},
        {"hash is null", QVariantList{QVariantHash{{"a", 1}}}, "[null]"},
        {"invalid is null", QVariantList{QVariant()}, "[null]"},
        {"invalid root", QVariant(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VariantToJson(c.value), c.expected) << c.name;
    }
}

TEST(Json, RejectsEverythingButAnObjectOrArrayRoot) {
    // Bare scalars are refused even when they are well-formed JSON, and so is anything but white
    // space after the root, as in [1] [2].
    const QByteArray bad[] = {
        "",     "   ",   "5",     "\"s\"",   "null",      "true",  R"({"a":1}x)",
        "[1,]", "[1 2]", "{a:1}", "[1] [2]", "[\"\\x\"]", "[NaN]", "{\"a\":}",
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(JsonToVariant(text).isValid()) << text.constData();
    }
}

TEST(Json, ReadsTypesAsMapped) {
    const QVariant v = JsonToVariant(R"([1, 2.5, "a", null, true])");
    ASSERT_EQ(v.userType(), QMetaType::QVariantList);
    const QVariantList l = v.toList();
    ASSERT_EQ(l.size(), 5);
    EXPECT_EQ(l[0].userType(), QMetaType::Int);
    EXPECT_EQ(l[0].toInt(), 1);
    EXPECT_EQ(l[1].userType(), QMetaType::Double);
    EXPECT_EQ(l[1].toDouble(), 2.5);
    EXPECT_EQ(l[2].userType(), QMetaType::QString);
    EXPECT_EQ(l[2].toString(), "a");
    // A null element is an invalid QVariant within a valid list, so only the root's validity tells
    // whether the text was accepted.
    EXPECT_FALSE(l[3].isValid());
    EXPECT_EQ(l[4].userType(), QMetaType::Bool);
    EXPECT_TRUE(l[4].toBool());

    // A fraction or an exponent makes the number a Double even when its value is whole.
    EXPECT_EQ(JsonToVariant("[1.0]").toList().at(0).userType(), QMetaType::Double);
    EXPECT_EQ(JsonToVariant("[1e2]").toList().at(0).userType(), QMetaType::Double);
}

TEST(Json, NumbersTakeTheNarrowestIntegerType) {
    // The types are tried in the order Int, UInt, LongLong, ULongLong and then Double. 2147483648
    // is one past the largest int and still fits UInt; -2147483649 is one below the smallest int
    // and, being negative, goes to LongLong. Integers beyond 64 bits fall back to Double and are
    // not refused.
    struct {
        const char* text;
        int type;
        QVariant value;
    } cases[] = {
        {"-1", QMetaType::Int, -1},
        {"2147483647", QMetaType::Int, 2147483647},
        {"-2147483648", QMetaType::Int, std::numeric_limits<int>::min()},
        {"4294967295", QMetaType::UInt, 4294967295u},
        {"2147483648", QMetaType::UInt, 2147483648u},
        {"4294967296", QMetaType::LongLong, Q_INT64_C(4294967296)},
        {"-2147483649", QMetaType::LongLong, Q_INT64_C(-2147483649)},
        {"18446744073709551615", QMetaType::ULongLong, Q_UINT64_C(18446744073709551615)},
        {"18446744073709551616", QMetaType::Double, 18446744073709551616.0},
        {"-9223372036854775809", QMetaType::Double, -9223372036854775809.0},
    };
    for (const auto& c : cases) {
        // value(0) gives an invalid QVariant when the text was refused and the list is empty, so
        // the case fails by its type and the loop goes on.
        const QVariant v = JsonToVariant(QByteArray("[") + c.text + "]").toList().value(0);
        EXPECT_EQ(v.userType(), c.type) << c.text;
        // QVariant's comparison converts between number types, so equality alone would not notice
        // a wrong type; the check above does.
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(Json, ReadsMapsStringsAndStopsAtZeroByte) {
    // Of two members with the same name, the later one wins.
    const QVariantMap dup = JsonToVariant(R"({"a":1,"a":2})").toMap();
    EXPECT_EQ(dup.size(), 1);
    EXPECT_EQ(dup.value("a"), QVariant(2));

    // White space around the root; names and strings as UTF-8, zero units kept.
    const QVariant m = JsonToVariant(QByteArray(" \n{\"\xd0\xba\":\"a\\u0000b\",\"e\":{}} \t"));
    ASSERT_EQ(m.userType(), QMetaType::QVariantMap);
    const QString s = m.toMap().value(QString::fromUtf8("к")).toString();
    EXPECT_EQ(s.size(), 3);
    EXPECT_EQ(s, QString("a") + QChar(0) + "b");
    EXPECT_EQ(m.toMap().value("e").userType(), QMetaType::QVariantMap);

    // Only the bytes before the first zero byte are read.
    EXPECT_EQ(JsonToVariant(QByteArray("[1]\0garbage", 11)), QVariant(QVariantList{1}));
    // The length is given because the literal would otherwise end at its own zero byte. Only "[1"
    // is read, an array that is never closed.
    EXPECT_FALSE(JsonToVariant(QByteArray("[1\0]", 4)).isValid());
}

TEST(Json, ReadsNumbersToTheNearestDouble) {
    // Long mantissas that RapidJSON's fast path rounds wrongly by default.
    const char* texts[] = {"4498737120130131.5", "1.0793121472658687e-07", "9.5613707486665686e+24",
                           "1.5878096571169858e+41", "0.1"};
    for (const char* t : texts) {
        const QVariant v = JsonToVariant(QByteArray("[") + t + "]").toList().value(0);
        // Compared exactly, with strtod as the reference: an error in the last bit must fail.
        EXPECT_EQ(v.toDouble(), std::strtod(t, nullptr)) << t;
    }
}

namespace {

// Bit patterns tell -0.0 from 0.0, which == treats as equal. memcpy reads them without breaking
// the aliasing rules.
uint64_t Bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The double of a one-element list, or NaN when the text is refused or holds no number.
double ReadOne(const QByteArray& text) {
    const QVariant v = JsonToVariant(text);
    // More than one element also gives NaN, so a case cannot pass on the first of several numbers.
    if (v.userType() != QMetaType::QVariantList || v.toList().size() != 1) {
        return std::nan("");
    }
    bool ok = false;
    const double d = v.toList().at(0).toDouble(&ok);
    return ok ? d : std::nan("");
}

}  // namespace

TEST(Json, NumbersBeyondADoubleAreRefusedAndTinyOnesReadAsZero) {
    const double nan = std::nan("");
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // A value too large for a double is refused, not turned into infinity: 0.00001e400 is 1e395
    // and still too large. At the small end the nearest double is taken: 2.4703282292062328e-324
    // lies just above half the smallest subnormal and rounds up to it, while 1e-400 rounds to
    // zero.
    const struct {
        const char* text;
        double expected;  // NaN: refused
    } cases[] = {
        // Long inputs that RapidJSON's full-precision conversion read to NaN and to -5.7e-293.
        {"[21474648e301]", nan},
        {"[18447644073783648e308]", nan},
        {"[1e309]", nan},
        {"[-1.8e308]", nan},
        {"[0.00001e400]", nan},
        {"[1.7976931348623157e308]", max},
        {"[-1.7976931348623157e308]", -max},
        // Below the smallest subnormal: the nearest double, a zero of the number's sign.
        {"[1e-400]", 0.0},
        {"[-1e-400]", -0.0},
        {"[4.9e-324]", tiny},
        {"[2.4703282292062328e-324]", tiny},
        {"[0e-999999999]", 0.0},
        {"[0.0000000000000000000000000000001e-99999999999999999999]", 0.0},
        // RapidJSON's full-precision path passed a zero significand to clz() (undefined).
        {"[0E100]", 0.0},
        // "-0" keeps its sign as a double; written back it reads the same.
        {"[-0]", -0.0},
        {"[-0.0]", -0.0},
    };
    for (const auto& c : cases) {
        const double d = ReadOne(c.text);
        // NaN is equal to nothing, itself included, so refusal is checked on the parser's result
        // and d only serves the message.
        if (std::isnan(c.expected)) {
            EXPECT_FALSE(JsonToVariant(c.text).isValid()) << c.text << " read as " << d;
        } else {
            EXPECT_EQ(Bits(d), Bits(c.expected)) << c.text << " read as " << d;
        }
    }
    // An int has no negative zero, so "-0" has to be a Double to keep its sign, while "0" stays an
    // Int.
    EXPECT_EQ(JsonToVariant("[-0]").toList().at(0).userType(), QMetaType::Double);
    EXPECT_EQ(JsonToVariant("[0]").toList().at(0).userType(), QMetaType::Int);
    EXPECT_EQ(VariantToJson(JsonToVariant("[-0.0]")), "[-0]");
    EXPECT_EQ(VariantToJson(JsonToVariant("[-0]")), "[-0]");
}

TEST(Json, EveryDoubleReadsBackBitForBit) {
    std::vector<double> values = {0.1,
                                  1.0 / 3.0,
                                  5e-324,
                                  2.2250738585072009e-308,  // largest subnormal
                                  2.2250738585072014e-308,  // smallest normal
                                  std::numeric_limits<double>::max(),
                                  9007199254740993.0,  // 2^53 + 1 rounds to even
                                  18446744073709551616.0,
                                  -9223372036854775808.0,
                                  123456.789e-300};
    // Bit patterns across the whole range, from a fixed-seed generator.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (values.size() < 20000) {
        // A xorshift step: the state must not be zero, since zero would only produce zero again.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        // Infinities and NaNs have no JSON form and could not be read back.
        if (std::isfinite(d)) {
            values.push_back(d);
        }
    }
    for (const double d : values) {
        // to_chars writes no terminator, so one byte of the buffer is kept back for it.
        char shortest[64];
        *std::to_chars(shortest, shortest + sizeof shortest - 1, d).ptr = '\0';
        // Two spellings of the same double, such as 0.1 and 0.10000000000000001, must both lead
        // back to it.
        char digits17[64];
        std::snprintf(digits17, sizeof digits17, "%.17g", d);
        for (const char* text : {shortest, digits17}) {
            const double back = ReadOne(QByteArray("[") + text + "]");
            ASSERT_EQ(Bits(back), Bits(d)) << text << " read as " << back;
        }
    }
}

TEST(Json, DeepNestingIsRefusedWithoutCrashing) {
    // 100 levels must be accepted and 200000 refused; where the limit lies between them is left
    // open.
    const QByteArray ok = QByteArray(100, '[') + QByteArray(100, ']');
    EXPECT_TRUE(JsonToVariant(ok).isValid());
    // The brackets are balanced, so depth is the only ground for refusing this text.
    const QByteArray deep = QByteArray(200000, '[') + QByteArray(200000, ']');
    EXPECT_FALSE(JsonToVariant(deep).isValid());
}

TEST(Json, RoundTripOfAnInfoMap) {
    const QVariantMap info = Map({{"duration", 12.5},
                                  {"paused", true},
                                  {"count", 3},
                                  {"files", QVariantList{QString::fromUtf8("/tmp/видео.mp4")}},
                                  {"nested", Map({{"x", -7}, {"y", QVariant()}})}});
    const QByteArray text = VariantToJson(info);
    EXPECT_EQ(text,
              QByteArray("{\"count\":3,\"duration\":12.5,\"files\":[\"/tmp/"
                         "\xd0\xb2\xd0\xb8\xd0\xb4\xd0\xb5\xd0\xbe.mp4\"],\"nested\":{\"x\":-7,"
                         "\"y\":null},\"paused\":true}"));
    // 12.5 keeps its type because it has a fraction; a duration of 12.0 would be written as 12 and
    // come back as an Int.
    EXPECT_EQ(JsonToVariant(text), QVariant(info));
}

// Out of memory while writing: no text (and no write through a null buffer). A string of
// control characters is written six times its length ("\u0001"), so with the address space
// capped at five times that the output buffer cannot grow to hold it, while the string's own
// conversion and copy fit. In a child process, whose address space is capped.
TEST(VariantToJson, OutOfMemoryGivesNoText) {
    if (!vela_test::AddressLimitWorks()) {
        GTEST_SKIP() << "the sanitizers' reservations leave no address-space cap to set";
    }
    const int status = vela_test::InChild([] {
        // 16777216 characters: 32 MiB as UTF-16, 16 MiB as UTF-8 and 96 MiB once escaped, against
        // a cap of 80 MiB. The value is built before the cap is set, so its own storage does not
        // use up that room.
        constexpr int kChars = 16 << 20;
        const QVariant value(QVariantMap{{"s", QString(kChars, QChar(1))}});
        if (!vela_test::CapAddressSpace(size_t{5} * kChars)) {
            // Each step has an exit status of its own, so the parent's message shows which one
            // failed: 10 for the cap, 11 for text produced under it, 12 for a wrong size
            // afterwards.
            return 10;
        }
        const QByteArray text = VariantToJson(value);
        // Lifted before the second write, which needs the full size: six bytes for each character
        // plus the eight of {"s":""}.
        vela_test::CapAddressSpace(0);
        if (!text.isEmpty()) {
            return 11;
        }
        // With room again the same tree is written in full.
        return VariantToJson(value).size() == 6 * kChars + 8 ? 0 : 12;
    });
    // A write through a null buffer would end the child by a signal, which is reported here before
    // the exit status is looked at.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
