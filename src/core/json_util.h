#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>

// The one JSON type of the project: keeps key order, tells 3 from 3.0, keeps large integers exact.
using Json = nlohmann::ordered_json;

namespace json {

QString toQString(const std::string &s);
std::string toStd(const QString &s);
inline Json of(const QString &s) { return Json(toStd(s)); }
Json of(const QStringList &list);

// Parses any top-level JSON value from UTF-8 bytes; throws FormatError when it is not JSON.
Json parse(const QByteArray &utf8);
Json parse(const QString &text);
// Compact JSON text; invalid UTF-8 inside strings is replaced rather than thrown on.
QByteArray dump(const Json &value);
QString dumpText(const Json &value);

// The text form of a value, used wherever a decoded value becomes part of a message or label:
// a text is itself; null/true/false by name; numbers in decimal; lists as "[a, b]"; objects as
// "{k: v, ...}" without quotes.
QString textForm(const Json &value);

// Name of a JSON type for error messages ("string", "object", ...).
QString typeName(const Json &value);

// ---- strict reads: absent or null gives the default, another type throws TypeError ----
QString strictText(const Json &obj, const char *key, const QString &def = {});
std::optional<QString> strictOptText(const Json &obj, const char *key);
bool strictBool(const Json &obj, const char *key, bool def = false);
std::optional<bool> strictOptBool(const Json &obj, const char *key);
std::optional<qint64> strictOptInt(const Json &obj, const char *key);
// The member when it is an object; nullptr when absent or null; throws for another type.
const Json *strictMap(const Json &obj, const char *key);
const Json *strictList(const Json &obj, const char *key);
// Throws TypeError unless the value is an object / an array.
const Json &requireMap(const Json &value, const char *what);
const Json &requireList(const Json &value, const char *what);

// ---- tolerant reads: anything of another type gives the default ----
const Json *member(const Json &obj, const char *key); // nullptr unless obj is an object holding key
QString textOr(const Json &obj, const char *key, const QString &def = {});
bool boolOr(const Json &obj, const char *key, bool def = false);
// Integers, and reals with no fraction, give their value; anything else the default.
qint64 intOr(const Json &obj, const char *key, qint64 def = 0);
std::optional<double> number(const Json &obj, const char *key);

// The tolerant integer of a value itself: an integer as it is (clamped to 64 bits), another number
// truncated toward zero (not a number gives 0), a text parsed as a decimal integer (0 when it does
// not parse), anything else 0.
qint64 tolerantInt(const Json &value);

} // namespace json
