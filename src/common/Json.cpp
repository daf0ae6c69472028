#include "common/Json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

// RapidJSON's own allocator gives null when memory runs out, and RapidJSON writes through it:
// this one throws std::bad_alloc instead, which the two conversions catch.
class ThrowingAllocator : public rapidjson::CrtAllocator {
public:
    void* Malloc(size_t size) {
        void* p = CrtAllocator::Malloc(size);
        if (!p && size) {
            throw std::bad_alloc();
        }
        return p;
    }
    void* Realloc(void* original, size_t originalSize, size_t newSize) {
        void* p = CrtAllocator::Realloc(original, originalSize, newSize);
        if (!p && newSize) {
            throw std::bad_alloc();
        }
        return p;
    }
};
using Allocator = rapidjson::MemoryPoolAllocator<ThrowingAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Allocator, ThrowingAllocator>;
using Value = Document::ValueType;
using Buffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingAllocator>;
using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator>;

// Documents with more nested containers are refused.
constexpr int kMaxDepth = 512;

// The compact writer, with doubles written as "%.15g" instead of RapidJSON's shortest form.
class CompactWriter
    : public rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, ThrowingAllocator> {
public:
    explicit CompactWriter(Buffer& buffer) : Writer(buffer) {}

    bool Double(double d) {
        // Not-a-number and the infinities have no JSON form: null, as Qt's writer gives.
        if (!std::isfinite(d)) {
            return Null();
        }
        // Above the largest 15-digit value that is a double, "%.15g" rounds up beyond the
        // largest double, which no reader takes: those few are written with 17 digits.
        const bool nearMax = std::fabs(d) > 1.79769313486231e308;
        char text[40];
        const int n = std::snprintf(text, sizeof text, nearMax ? "%.17g" : "%.15g", d);
        return RawValue(text, n > 0 ? static_cast<size_t>(n) : 0, rapidjson::kNumberType);
    }
};

void SetString(Value& out, const QString& s, Allocator& a) {
    const QByteArray utf8 = s.toUtf8();
    out.SetString(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), a);
}

void VariantToValue(const QVariant& v, Value& out, Allocator& a) {
    switch (v.userType()) {
        case QMetaType::Bool:
            out.SetBool(v.toBool());
            break;
        case QMetaType::Int:
            out.SetInt(v.toInt());
            break;
        case QMetaType::UInt:
            out.SetUint(v.toUInt());
            break;
        case QMetaType::LongLong:
            out.SetInt64(v.toLongLong());
            break;
        case QMetaType::ULongLong:
            out.SetUint64(v.toULongLong());
            break;
        case QMetaType::Double:
            out.SetDouble(v.toDouble());
            break;
        case QMetaType::Float:
            out.SetDouble(static_cast<double>(v.toFloat()));
            break;
        case QMetaType::QChar:
            out.SetInt(v.toChar().digitValue());
            break;
        case QMetaType::QVariantMap: {
            out.SetObject();
            const QVariantMap map = v.toMap();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                Value name;
                SetString(name, it.key(), a);
                Value child;
                VariantToValue(it.value(), child, a);
                out.AddMember(name, child, a);
            }
            break;
        }
        case QMetaType::QVariantList: {
            out.SetArray();
            const QVariantList list = v.toList();
            for (const QVariant& item : list) {
                Value child;
                VariantToValue(item, child, a);
                out.PushBack(child, a);
            }
            break;
        }
        case QMetaType::QString:
            SetString(out, v.toString(), a);
            break;
        case QMetaType::QStringList: {
            out.SetArray();
            const QStringList list = v.toStringList();
            for (const QString& item : list) {
                Value child;
                SetString(child, item, a);
                out.PushBack(child, a);
            }
            break;
        }
        default:  // invalid, byte arrays, dates, hashes, user types
            out.SetNull();
            break;
    }
}

// The decimal exponent of the leading digit of a JSON number's text (which the reader has
// checked), saturated far beyond any double's range: positive when the magnitude is at least
// 10. Tells a number too large for a double from one too small.
long long DecimalMagnitude(const char* s, const char* end) {
    if (s < end && *s == '-') {
        ++s;
    }
    long long magnitude = 0;
    bool leading = true;  // no non-zero digit seen yet
    for (; s < end && *s >= '0' && *s <= '9'; ++s) {
        if (*s != '0' || !leading) {
            magnitude += leading ? 0 : 1;
            leading = false;
        }
    }
    if (s < end && *s == '.') {
        for (++s; s < end && *s >= '0' && *s <= '9'; ++s) {
            if (leading) {
                --magnitude;
                leading = *s == '0';
            }
        }
    }
    long long exponent = 0;
    if (s < end && (*s == 'e' || *s == 'E')) {
        ++s;
        const bool negative = s < end && *s == '-';
        if (s < end && (*s == '-' || *s == '+')) {
            ++s;
        }
        for (; s < end && *s >= '0' && *s <= '9'; ++s) {
            exponent = std::min(exponent * 10 + (*s - '0'), 1000000000LL);
        }
        exponent = negative ? -exponent : exponent;
    }
    return magnitude + exponent;
}

// A number's text as its variant: the first of int, uint, qlonglong and qulonglong that holds
// an integer, else the nearest double. "-0" is the double -0.0, the only form that keeps its
// sign. A magnitude beyond the largest double is refused (false), as Qt's reader refuses it;
// one below the smallest reads as a zero of its sign, the nearest double. (The reader itself
// refuses, as too big, integer parts of over 308 digits and positive exponents that would take
// the leading digits beyond 1e308, whatever the digits are.)
bool NumberToVariant(const char* s, size_t length, QVariant* out) {
    const char* const end = s + length;
    const bool integral =
        std::none_of(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    if (integral && length == 2 && s[0] == '-' && s[1] == '0') {
        *out = QVariant(-0.0);
        return true;
    }
    if (integral && s[0] == '-') {
        int64_t i = 0;
        const auto r = std::from_chars(s, end, i);
        if (r.ec == std::errc() && r.ptr == end) {
            *out = i >= std::numeric_limits<int>::min() ? QVariant(static_cast<int>(i))
                                                        : QVariant(static_cast<qlonglong>(i));
            return true;
        }
    } else if (integral) {
        uint64_t u = 0;
        const auto r = std::from_chars(s, end, u);
        if (r.ec == std::errc() && r.ptr == end) {
            if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
                *out = QVariant(static_cast<int>(u));
            } else if (u <= std::numeric_limits<uint>::max()) {
                *out = QVariant(static_cast<uint>(u));
            } else if (u <= static_cast<uint64_t>(std::numeric_limits<qlonglong>::max())) {
                *out = QVariant(static_cast<qlonglong>(u));
            } else {
                *out = QVariant(static_cast<qulonglong>(u));
            }
            return true;
        }
    }
    // from_chars rounds to nearest whatever the locale, unlike strtod.
    double d = 0;
    const auto r = std::from_chars(s, end, d);
    if (r.ptr != end) {
        return false;
    }
    if (r.ec == std::errc::result_out_of_range) {
        if (DecimalMagnitude(s, end) > 0) {
            return false;
        }
        d = s[0] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return false;
    }
    *out = QVariant(d);
    return true;
}

// Builds the variant tree from the reader's events, one open container per level, so that
// neither the reader nor the building recurses. Refuses (stops the reader) more than
// kMaxDepth nested containers and numbers out of range.
class TreeBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeBuilder> {
public:
    bool Null() { return Add(QVariant()); }
    bool Bool(bool b) { return Add(QVariant(b)); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool) {
        QVariant v;
        return NumberToVariant(s, length, &v) && Add(std::move(v));
    }
    bool String(const char* s, rapidjson::SizeType length, bool) {
        return Add(QString::fromUtf8(s, static_cast<int>(length)));
    }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        open.back().key = QString::fromUtf8(s, static_cast<int>(length));
        return true;
    }
    bool StartObject() { return Open(true); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    QVariant& Root() { return root; }

private:
    struct Container {
        bool isMap;
        QVariantMap map;
        QVariantList list;
        QString key;  // of the member whose value comes next
    };

    bool Open(bool isMap) {
        if (open.size() >= static_cast<size_t>(kMaxDepth)) {
            return false;
        }
        open.push_back(Container{isMap, {}, {}, {}});
        return true;
    }
    bool Close() {
        Container done = std::move(open.back());
        open.pop_back();
        return Add(done.isMap ? QVariant(std::move(done.map)) : QVariant(std::move(done.list)));
    }
    bool Add(QVariant v) {
        if (open.empty()) {
            root = std::move(v);
        } else if (open.back().isMap) {
            // A repeated name: the later member wins.
            open.back().map.insert(open.back().key, std::move(v));
        } else {
            open.back().list.append(std::move(v));
        }
        return true;
    }

    std::vector<Container> open;
    QVariant root;
};

}  // namespace

QByteArray VariantToJson(const QVariant& value) {
    try {
        Document doc;
        VariantToValue(value, doc, doc.GetAllocator());
        Buffer buffer;
        CompactWriter writer(buffer);
        doc.Accept(writer);
        return QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
    } catch (const std::bad_alloc&) {
        return QByteArray();
    }
}

QVariant JsonToVariant(const QByteArray& text) {
    // The iterative reader keeps deeply nested input off the stack. Numbers come as their text
    // and are converted here: RapidJSON's full-precision conversion reads out of bounds, shifts
    // by negative amounts and gives NaN or wrong values for some inputs, and its default one
    // is not correctly rounded.
    try {
        Reader reader;
        rapidjson::StringStream stream(text.constData());
        TreeBuilder builder;
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(
            stream, builder);
        const int type = builder.Root().userType();
        if (reader.HasParseError() ||
            (type != QMetaType::QVariantMap && type != QMetaType::QVariantList)) {
            return QVariant();
        }
        return builder.Root();
    } catch (const std::bad_alloc&) {
        return QVariant();
    }
}
