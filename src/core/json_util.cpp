#include "core/json_util.h"

#include "core/errors.h"

#include <cmath>
#include <limits>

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

Json parse(const QByteArray &utf8)
{
    try {
        return Json::parse(utf8.constBegin(), utf8.constEnd());
    } catch (const Json::exception &e) {
        throw FormatError(QStringLiteral("FormatException: %1").arg(QString::fromUtf8(e.what())));
    }
}

Json parse(const QString &text)
{
    return parse(text.toUtf8());
}

QByteArray dump(const Json &value)
{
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

QString textForm(const Json &value)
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
        QStringList parts;
        for (const auto &item : value)
            parts << textForm(item);
        return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts << toQString(it.key()) + QStringLiteral(": ") + textForm(it.value());
        return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    case Json::value_t::binary:
        return {};
    }
    return {};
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

// The member, or nullptr when absent or null. A non-object container counts as holding nothing.
const Json *present(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    return (m && !m->is_null()) ? m : nullptr;
}

} // namespace

const Json *member(const Json &obj, const char *key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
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
    const Json *m = member(obj, key);
    return (m && m->is_string()) ? toQString(m->get_ref<const std::string &>()) : def;
}

bool boolOr(const Json &obj, const char *key, bool def)
{
    const Json *m = member(obj, key);
    return (m && m->is_boolean()) ? m->get<bool>() : def;
}

qint64 intOr(const Json &obj, const char *key, qint64 def)
{
    const Json *m = member(obj, key);
    if (!m)
        return def;
    if (m->is_number_integer())
        return m->get<qint64>();
    if (m->is_number_float()) {
        const double d = m->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
            return qint64(d);
    }
    return def;
}

std::optional<double> number(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    if (m && m->is_number())
        return m->get<double>();
    return std::nullopt;
}

qint64 tolerantInt(const Json &value)
{
    constexpr qint64 maxI = std::numeric_limits<qint64>::max();
    constexpr qint64 minI = std::numeric_limits<qint64>::min();
    switch (value.type()) {
    case Json::value_t::number_unsigned: {
        const quint64 u = value.get<quint64>();
        return u > quint64(maxI) ? maxI : qint64(u);
    }
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_float: {
        const double d = std::trunc(value.get<double>());
        if (std::isnan(d))
            return 0;
        if (d >= 9223372036854775807.0)
            return maxI;
        if (d <= -9223372036854775808.0)
            return minI;
        return qint64(d);
    }
    case Json::value_t::string: {
        bool ok = false;
        const qint64 n = toQString(value.get_ref<const std::string &>()).toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    default:
        return 0;
    }
}

} // namespace json
