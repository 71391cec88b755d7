#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one JSON type of the project: keeps key order, tells 3 from 3.0, keeps large integers exact.
using Json = nlohmann::ordered_json;

namespace json {

QString toQString(const std::string &s);
std::string toStd(const QString &s);
inline Json of(const QString &s)
{
    return Json(toStd(s));
}
Json of(const QStringList &list);

// How deeply lists and objects may nest in a value read or written. Every reader and writer of
// a value walks it recursively, so input from outside nested without bound would overflow the
// stack; nothing the client exchanges comes near this.
inline constexpr int maxDepth = 512;

// Where a reading met a "\u" escape of a lone surrogate (a half of a UTF-16 pair without its other
// half): the JSON Pointers (RFC 6901) of the texts, member names included, that held one, in the
// order of the document. The JSON grammar allows such an escape, but no UTF-8 text can hold it, so
// it is read as U+FFFD; what was read is then no longer byte for byte what was sent.
using Replaced = std::vector<std::string>;
// True when a pointer of `replaced` is `pointer` or lies below it.
bool replacedWithin(const Replaced &replaced, std::string_view pointer);

// Parses any top-level JSON value from UTF-8 bytes; throws FormatError when it is not JSON or nests
// deeper than maxDepth. A lone surrogate escape becomes U+FFFD (noted in `replaced` when given).
Json parse(const QByteArray &utf8, Replaced *replaced = nullptr);
Json parse(const QString &text, Replaced *replaced = nullptr);
// The same, giving none instead of throwing.
std::optional<Json> tryParse(QByteArrayView utf8, Replaced *replaced = nullptr);
// True when lists and objects nest deeper than the limit in the value (walked without recursion).
bool nestsDeeper(const Json &value, int limit = maxDepth);
// Compact JSON text; invalid UTF-8 inside strings is replaced rather than thrown on. Throws
// FormatError for a value nested deeper than maxDepth.
QByteArray dump(const Json &value);
QString dumpText(const Json &value);

// The text form of a value, used wherever a decoded value becomes part of a message or label:
// a text is itself; null/true/false by name; numbers in decimal; lists as "[a, b]"; objects as
// "{k: v, ...}" without quotes. A list or object nested deeper than maxDepth shows as "[…]" or
// "{…}": a label never fails.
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
// The member unless it is absent or null.
const Json *present(const Json &obj, const char *key);
QString textOr(const Json &obj, const char *key, const QString &def = {});
// The member when it is a text, else none.
std::optional<QString> optText(const Json &obj, const char *key);
// The member when it is a non-empty text, else none.
std::optional<QString> nonEmptyText(const Json &obj, const char *key);
// The member when it is a list, else nullptr.
const Json *optList(const Json &obj, const char *key);
// The member when it is a boolean, else the default: boolOr(obj, key) is "exactly true".
bool boolOr(const Json &obj, const char *key, bool def = false);
// Integers, and reals with no fraction, that fit in 64 bits give their value; anything else the
// default.
qint64 intOr(const Json &obj, const char *key, qint64 def = 0);
std::optional<double> number(const Json &obj, const char *key);

// The one cut of a number to an integer: truncated toward zero; none when the value is no number or
// its integer lies beyond 64 bits.
std::optional<qint64> truncatedInt(const Json &value);

// The tolerant integer of a value itself: an integer as it is (clamped to 64 bits), another number
// truncated toward zero (not a number gives 0), a text parsed as a decimal integer (0 when it does
// not parse), anything else 0.
qint64 tolerantInt(const Json &value);
// The same of a member; an absent member gives 0.
qint64 tolerantInt(const Json &obj, const char *key);

} // namespace json
