#include "common/Json.h"

#include <cstdio>

#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Deeper documents are refused rather than converted recursively.
constexpr int kMaxDepth = 512;

// The compact writer, with doubles written as "%.15g" instead of RapidJSON's shortest form.
class CompactWriter : public rapidjson::Writer<rapidjson::StringBuffer> {
public:
    explicit CompactWriter(rapidjson::StringBuffer& buffer) : Writer(buffer) {}

    bool Double(double d) {
        char text[40];
        const int n = std::snprintf(text, sizeof text, "%.15g", d);
        return RawValue(text, n > 0 ? static_cast<size_t>(n) : 0, rapidjson::kNumberType);
    }
};

void SetString(rapidjson::Value& out, const QString& s, Allocator& a) {
    const QByteArray utf8 = s.toUtf8();
    out.SetString(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), a);
}

void VariantToValue(const QVariant& v, rapidjson::Value& out, Allocator& a) {
    switch (static_cast<int>(v.type())) {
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
                rapidjson::Value name;
                SetString(name, it.key(), a);
                rapidjson::Value child;
                VariantToValue(it.value(), child, a);
                out.AddMember(name, child, a);
            }
            break;
        }
        case QMetaType::QVariantList: {
            out.SetArray();
            const QVariantList list = v.toList();
            for (const QVariant& item : list) {
                rapidjson::Value child;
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
                rapidjson::Value child;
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

// Returns false when the tree is nested deeper than kMaxDepth.
bool ValueToVariant(const rapidjson::Value& v, QVariant& out, int depth) {
    if (depth > kMaxDepth) {
        return false;
    }
    switch (v.GetType()) {
        case rapidjson::kNullType:
            out = QVariant();
            return true;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType:
            out = QVariant(v.GetBool());
            return true;
        case rapidjson::kObjectType: {
            QVariantMap map;
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                QVariant child;
                if (!ValueToVariant(it->value, child, depth + 1)) {
                    return false;
                }
                // A repeated name: the later member wins.
                map.insert(QString::fromUtf8(it->name.GetString(),
                                             static_cast<int>(it->name.GetStringLength())),
                           child);
            }
            out = map;
            return true;
        }
        case rapidjson::kArrayType: {
            QVariantList list;
            list.reserve(static_cast<int>(v.Size()));
            for (auto it = v.Begin(); it != v.End(); ++it) {
                QVariant child;
                if (!ValueToVariant(*it, child, depth + 1)) {
                    return false;
                }
                list.append(child);
            }
            out = list;
            return true;
        }
        case rapidjson::kStringType:
            out = QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength()));
            return true;
        case rapidjson::kNumberType:
            if (v.IsInt()) {
                out = QVariant(v.GetInt());
            } else if (v.IsUint()) {
                out = QVariant(v.GetUint());
            } else if (v.IsInt64()) {
                out = QVariant(static_cast<qlonglong>(v.GetInt64()));
            } else if (v.IsUint64()) {
                out = QVariant(static_cast<qulonglong>(v.GetUint64()));
            } else {
                out = QVariant(v.GetDouble());
            }
            return true;
    }
    out = QVariant();
    return true;
}

}  // namespace

QByteArray VariantToJson(const QVariant& value) {
    rapidjson::Document doc;
    VariantToValue(value, doc, doc.GetAllocator());
    rapidjson::StringBuffer buffer;
    CompactWriter writer(buffer);
    doc.Accept(writer);
    return QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
}

QVariant JsonToVariant(const QByteArray& text) {
    rapidjson::Document doc;
    // The iterative parser keeps deeply nested input off the stack; full precision reads
    // every number as the nearest double.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag>(
        text.constData());
    if (doc.HasParseError() || !(doc.IsObject() || doc.IsArray())) {
        return QVariant();
    }
    QVariant result;
    if (!ValueToVariant(doc, result, 0)) {
        return QVariant();
    }
    return result;
}
