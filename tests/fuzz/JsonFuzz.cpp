// JsonToVariant on any text, and what must hold for whatever it accepts: its tree written
// with VariantToJson reads back and writes the same text again; every double in it is finite
// and reads back bit for bit from its shortest decimal form; and where Qt's own reader accepts
// the text too, both trees have the same shape and the same numbers.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <rapidjson/reader.h>

#include "FuzzCheck.h"
#include "common/Json.h"

namespace {

void checkDoubles(const QVariant& v) {
    switch (v.userType()) {
        case QMetaType::Double: {
            const double d = v.toDouble();
            FUZZ_CHECK(std::isfinite(d), "a number read as %g", d);
            char text[64] = "[";
            const auto r = std::to_chars(text + 1, text + sizeof text - 2, d);
            r.ptr[0] = ']';
            r.ptr[1] = '\0';
            const QVariant back = JsonToVariant(QByteArray(text)).toList().value(0);
            const double e = back.toDouble();
            // Whole values may come back as integers; the value must be the same to the bit.
            FUZZ_CHECK(std::memcmp(&d, &e, sizeof d) == 0, "%s read back as %.17g", text, e);
            break;
        }
        case QMetaType::QVariantList:
            for (const QVariant& item : v.toList()) {
                checkDoubles(item);
            }
            break;
        case QMetaType::QVariantMap: {
            const QVariantMap map = v.toMap();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                checkDoubles(it.value());
            }
            break;
        }
        default:
            break;
    }
}

// Whether an object of the text names a member twice. Qt 5.15's reader leaks the dropped
// value of a repeated name when it is an array or object, so such texts are not given to it.
class DuplicateFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, DuplicateFinder> {
public:
    bool found = false;
    bool StartObject() {
        names.emplace_back();
        return true;
    }
    bool Key(const char* s, rapidjson::SizeType length, bool) {
        found = found || !names.back().insert(std::string(s, length)).second;
        return !found;
    }
    bool EndObject(rapidjson::SizeType) {
        names.pop_back();
        return true;
    }

private:
    std::vector<std::set<std::string>> names;
};

bool hasRepeatedNames(const QByteArray& text) {
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.constData());
    DuplicateFinder finder;
    reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag>(stream,
                                                                                         finder);
    return finder.found;
}

// Qt's reader as a second opinion. Strings are compared by kind only: the two readers differ
// on escaped lone surrogates, which neither refuses.
void compareWithQt(const QVariant& v, const QJsonValue& q) {
    switch (v.userType()) {
        case QMetaType::QVariantList: {
            const QVariantList list = v.toList();
            FUZZ_CHECK(q.isArray() && q.toArray().size() == list.size(),
                       "an array of %lld, not so in Qt", static_cast<long long>(list.size()));
            const QJsonArray array = q.toArray();
            for (int i = 0; i < list.size(); ++i) {
                compareWithQt(list[i], array[i]);
            }
            break;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap map = v.toMap();
            // Names with lone surrogates may merge differently in the two readers.
            const bool replaced = std::any_of(map.keyBegin(), map.keyEnd(), [](const QString& k) {
                return k.contains(QChar(QChar::ReplacementCharacter));
            });
            FUZZ_CHECK(q.isObject() && (replaced || q.toObject().size() == map.size()),
                       "an object of %lld members, not so in Qt",
                       static_cast<long long>(map.size()));
            const QJsonObject object = q.toObject();
            for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
                const auto found = object.constFind(it.key());
                if (found != object.constEnd()) {
                    compareWithQt(it.value(), found.value());
                }
            }
            break;
        }
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            FUZZ_CHECK(q.isDouble() && q.toDouble() == v.toDouble(), "%.17g is %.17g in Qt",
                       v.toDouble(), q.toDouble());
            break;
        case QMetaType::Bool:
            FUZZ_CHECK(q.isBool() && q.toBool() == v.toBool(), "a bool, not so in Qt");
            break;
        case QMetaType::QString:
            FUZZ_CHECK(q.isString(), "a string, not so in Qt");
            break;
        default:
            FUZZ_CHECK(!v.isValid() && q.isNull(), "null, not so in Qt");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QVariant tree = JsonToVariant(text);
    if (!tree.isValid()) {
        return 0;
    }
    checkDoubles(tree);
    if (!hasRepeatedNames(text)) {
        QJsonParseError error;
        const QJsonDocument qt = QJsonDocument::fromJson(text, &error);
        if (error.error == QJsonParseError::NoError) {
            compareWithQt(tree, qt.isArray() ? QJsonValue(qt.array()) : QJsonValue(qt.object()));
        }
    }
    const QByteArray once = VariantToJson(tree);
    const QVariant again = JsonToVariant(once);
    FUZZ_CHECK(again.isValid(), "written text does not read back: %s", once.constData());
    const QByteArray twice = VariantToJson(again);
    FUZZ_CHECK(twice == once, "written twice differently:\n  %s\n  %s", once.constData(),
               twice.constData());
    return 0;
}
