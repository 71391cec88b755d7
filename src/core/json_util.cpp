#include "core/json_util.h"

#include "core/errors.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace json {

QString toQString(const std::string &s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string toStd(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    return std::string(utf8.constData(), size_t(utf8.size()));
}

Json of(const QStringList &list)
{
    Json arr = Json::array();
    for (const QString &s : list)
        arr.push_back(toStd(s));
    return arr;
}

namespace {

// Offset of the first bracket that opens a level deeper than the limit, or -1. A linear pass that
// skips strings; whatever else is wrong with the text is the parser's to find.
qsizetype tooDeepAt(QByteArrayView bytes, int limit)
{
    const char *p = bytes.data();
    const qsizetype n = bytes.size();
    int depth = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '"') {
            // Texts are most of the bytes: jump from quote to quote. A quote closes the text unless
            // an odd run of backslashes stands before it (the run ends at the opening quote at most).
            for (;;) {
                const void *quote = std::memchr(p + i + 1, '"', size_t(n - i - 1));
                if (!quote)
                    return -1;
                i = static_cast<const char *>(quote) - p;
                qsizetype backslashes = 0;
                while (p[i - 1 - backslashes] == '\\')
                    ++backslashes;
                if (backslashes % 2 == 0)
                    break;
            }
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return -1;
}

// The parsed value, or the reason it is none.
Json parseChecked(QByteArrayView utf8, QString *failure)
{
    if (const qsizetype at = tooDeepAt(utf8, maxDepth); at >= 0) {
        if (failure)
            *failure = QStringLiteral("FormatException: JSON nested deeper than %1 levels (at offset %2)")
                           .arg(maxDepth)
                           .arg(at);
        return Json(Json::value_t::discarded);
    }
    const char *begin = utf8.data();
    const char *end = begin + utf8.size();
    if (!failure)
        return Json::parse(begin, end, nullptr, false);
    try {
        return Json::parse(begin, end);
    } catch (const Json::exception &e) {
        *failure = QStringLiteral("FormatException: %1").arg(QString::fromUtf8(e.what()));
        return Json(Json::value_t::discarded);
    }
}

} // namespace

Json parse(const QByteArray &utf8)
{
    QString failure;
    Json value = parseChecked(utf8, &failure);
    if (!failure.isEmpty())
        throw FormatError(failure);
    return value;
}

Json parse(const QString &text)
{
    return parse(text.toUtf8());
}

std::optional<Json> tryParse(QByteArrayView utf8)
{
    Json value = parseChecked(utf8, nullptr);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

bool nestsDeeper(const Json &value, int limit)
{
    // Depth-first with a stack of its own: the value may be the very thing too deep to recurse on.
    std::vector<std::pair<const Json *, int>> open;
    open.emplace_back(&value, 0);
    while (!open.empty()) {
        const auto [v, level] = open.back();
        open.pop_back();
        if (!v->is_structured())
            continue;
        if (level + 1 > limit)
            return true;
        for (const Json &child : *v) {
            if (child.is_structured())
                open.emplace_back(&child, level + 1);
        }
    }
    return false;
}

QByteArray dump(const Json &value)
{
    if (nestsDeeper(value))
        throw FormatError(QStringLiteral("FormatException: JSON nested deeper than %1 levels").arg(maxDepth));
    const std::string s = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(s.data(), qsizetype(s.size()));
}

QString dumpText(const Json &value)
{
    return QString::fromUtf8(dump(value));
}

namespace {

QString numberText(const Json &v)
{
    if (v.is_number_integer())
        return v.is_number_unsigned() ? QString::number(v.get<quint64>()) : QString::number(v.get<qint64>());
    const double d = v.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
        return QString::number(qint64(d)) + QStringLiteral(".0");
    // The JSON writer's shortest round-trip form.
    return QString::fromStdString(Json(d).dump());
}

} // namespace

namespace {

// level: the lists and objects around the value.
QString textFormAt(const Json &value, int level)
{
    switch (value.type()) {
    case Json::value_t::string:
        return toQString(value.get_ref<const std::string &>());
    case Json::value_t::null:
    case Json::value_t::discarded:
        return QStringLiteral("null");
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return numberText(value);
    case Json::value_t::array: {
        if (level >= maxDepth)
            return QStringLiteral("[\u2026]");
        QStringList parts;
        for (const auto &item : value)
            parts << textFormAt(item, level + 1);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        if (level >= maxDepth)
            return QStringLiteral("{\u2026}");
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts << toQString(it.key()) + QStringLiteral(": ") + textFormAt(it.value(), level + 1);
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Json::value_t::binary:
        return {};
    }
    return {};
}

} // namespace

QString textForm(const Json &value)
{
    return textFormAt(value, 0);
}

QString typeName(const Json &value)
{
    return QString::fromUtf8(value.type_name());
}

namespace {

[[noreturn]] void wrongType(const char *key, const char *expected, const Json &got)
{
    throw TypeError(QStringLiteral("type '%1' is not a subtype of type '%2' of '%3'")
                        .arg(typeName(got), QString::fromUtf8(expected), QString::fromUtf8(key)));
}

} // namespace

const Json *member(const Json &obj, const char *key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json *present(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    return (m && !m->is_null()) ? m : nullptr;
}

QString strictText(const Json &obj, const char *key, const QString &def)
{
    const Json *m = present(obj, key);
    if (!m)
        return def;
    if (!m->is_string())
        wrongType(key, "String", *m);
    return toQString(m->get_ref<const std::string &>());
}

std::optional<QString> strictOptText(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    if (!m)
        return std::nullopt;
    if (!m->is_string())
        wrongType(key, "String", *m);
    return toQString(m->get_ref<const std::string &>());
}

bool strictBool(const Json &obj, const char *key, bool def)
{
    return strictOptBool(obj, key).value_or(def);
}

std::optional<bool> strictOptBool(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    if (!m)
        return std::nullopt;
    if (!m->is_boolean())
        wrongType(key, "bool", *m);
    return m->get<bool>();
}

std::optional<qint64> strictOptInt(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    if (!m)
        return std::nullopt;
    if (!m->is_number_integer())
        wrongType(key, "int", *m);
    return m->get<qint64>();
}

const Json *strictMap(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    if (m && !m->is_object())
        wrongType(key, "Map<String, dynamic>", *m);
    return m;
}

const Json *strictList(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    if (m && !m->is_array())
        wrongType(key, "List<dynamic>", *m);
    return m;
}

const Json &requireMap(const Json &value, const char *what)
{
    if (!value.is_object())
        wrongType(what, "Map<String, dynamic>", value);
    return value;
}

const Json &requireList(const Json &value, const char *what)
{
    if (!value.is_array())
        wrongType(what, "List<dynamic>", value);
    return value;
}

QString textOr(const Json &obj, const char *key, const QString &def)
{
    return optText(obj, key).value_or(def);
}

std::optional<QString> optText(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    if (m && m->is_string())
        return toQString(m->get_ref<const std::string &>());
    return std::nullopt;
}

std::optional<QString> nonEmptyText(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    if (m && m->is_string() && !m->get_ref<const std::string &>().empty())
        return toQString(m->get_ref<const std::string &>());
    return std::nullopt;
}

const Json *optList(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    return (m && m->is_array()) ? m : nullptr;
}

bool boolOr(const Json &obj, const char *key, bool def)
{
    const Json *m = member(obj, key);
    return (m && m->is_boolean()) ? m->get<bool>() : def;
}

qint64 intOr(const Json &obj, const char *key, qint64 def)
{
    const Json *m = member(obj, key);
    if (!m || !m->is_number())
        return def;
    if (m->is_number_float() && std::trunc(m->get<double>()) != m->get<double>())
        return def;
    return truncatedInt(*m).value_or(def);
}

std::optional<double> number(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    if (m && m->is_number())
        return m->get<double>();
    return std::nullopt;
}

std::optional<qint64> truncatedInt(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_unsigned: {
        const quint64 u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_float: {
        const double d = std::trunc(value.get<double>());
        // 2^63 is the first value out of range; every double below it converts exactly.
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return std::nullopt;
        return qint64(d);
    }
    default:
        return std::nullopt;
    }
}

qint64 tolerantInt(const Json &value)
{
    if (value.is_number()) {
        if (const std::optional<qint64> n = truncatedInt(value))
            return *n;
        // Beyond 64 bits: clamped by its sign; not a number gives 0.
        const double d = value.get<double>();
        if (std::isnan(d))
            return 0;
        return d > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = toQString(value.get_ref<const std::string &>()).toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

qint64 tolerantInt(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    return m ? tolerantInt(*m) : 0;
}

} // namespace json
