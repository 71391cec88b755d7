/*
 * Moves text between Qt strings and the JSON library's UTF-8 strings, reads and writes JSON with
 * limits on nesting, and reads members either strictly or tolerantly. parseChecked is the single
 * path for reading. tooDeepAt refuses text nested deeper than maxDepth before the recursive parser
 * sees it, and findLoneSurrogates locates lone-surrogate escapes. When there are any, the text is
 * mended and built through NotingBuilder, which records the JSON Pointer of each text that held
 * one. parse turns a refusal into FormatError, tryParse turns it into none, and dump checks
 * nestsDeeper before writing. The strict readers throw TypeError through wrongType on a wrong
 * type, while the tolerant ones fall back to a default.
 */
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
    // The explicit length keeps any bytes after an embedded NUL, which a conversion from a plain C
    // string would cut off.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::string toStd(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    return std::string(utf8.constData(), size_t(utf8.size()));
}

Json of(const QStringList &list)
{
    // Starting from an explicit array makes an empty list give [] rather than the null that a
    // default Json would stay.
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
    // Counts the brackets open at i. Closers are not matched against their kind; that is left to
    // the parser.
    int depth = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '"') {
            // Texts are most of the bytes: jump from quote to quote. A quote closes the text unless
            // an odd run of backslashes stands before it (the run ends at the opening quote at most).
            for (;;) {
                // Searches from just past the current quote. No further quote means an
                // unterminated text, which is left for the parser to refuse.
                const void *quote = std::memchr(p + i + 1, '"', size_t(n - i - 1));
                if (!quote)
                    return -1;
                i = static_cast<const char *>(quote) - p;
                qsizetype backslashes = 0;
                // This cannot run past the start, because the opening quote stands at or before i
                // - 1 and is no backslash. A quote after two backslashes closes the text; after
                // one, it is escaped and the search goes on.
                while (p[i - 1 - backslashes] == '\\')
                    ++backslashes;
                if (backslashes % 2 == 0)
                    break;
            }
        } else if (c == '[' || c == '{') {
            // With a limit of 512, the 513th bracket open at once returns its own offset, which
            // parseChecked puts in the failure message.
            if (++depth > limit)
                return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return -1;
}

// ---- lone surrogates

// The value of four hexadecimal digits at p[at], or -1.
int hex4(const char *p, qsizetype at, qsizetype n)
{
    // Refuses a run cut off by the end of the bytes, so no read goes past n. For example, "00e9"
    // gives 233.
    if (at + 4 > n)
        return -1;
    int value = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
        const char c = p[i];
        int digit = -1;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Both vectors ascend because the scan only moves forward. Each text ordinal appears once, however
// many lone escapes its text holds; NotingBuilder's single cursor relies on this.
struct LoneSurrogates {
    std::vector<qsizetype> escapes; // offset of each lone "\uXXXX" escape
    std::vector<qsizetype> texts;   // ordinal (in document order, names included) of each text holding one
};

// A pass over the texts of a document, finding the escapes of lone surrogates. Whatever else is
// wrong with the text is the parser's to find; a broken document is only ever refused.
LoneSurrogates findLoneSurrogates(QByteArrayView bytes)
{
    LoneSurrogates found;
    // Nearly every document holds none: two fast searches decide that.
    if (!bytes.contains(QByteArrayView("\\ud")) && !bytes.contains(QByteArrayView("\\uD")))
        return found;
    const char *p = bytes.data();
    const qsizetype n = bytes.size();
    // Starts at -1 so the first text is 0. Every opening quote counts, member names included, in
    // the same order as NotingBuilder's string and key events.
    qsizetype ordinal = -1;
    for (qsizetype i = 0; i < n; ++i) {
        if (p[i] != '"')
            continue;
        ++ordinal;
        bool marked = false;
        for (++i; i < n && p[i] != '"'; ++i) {
            if (p[i] != '\\')
                continue;
            // A backslash as the last byte means the text is unterminated; what was found so far
            // is returned, and the parser refuses the document.
            if (i + 1 >= n)
                return found;
            const int unit = p[i + 1] == 'u' ? hex4(p, i + 2, n) : -1;
            if (unit < 0xD800 || unit > 0xDFFF) {
                // Any other escape: its letter (and digits) are no quote or backslash.
                i += unit < 0 ? 1 : 5;
                continue;
            }
            if (unit <= 0xDBFF && i + 7 < n && p[i + 6] == '\\' && p[i + 7] == 'u') {
                const int low = hex4(p, i + 8, n);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    // The pair spans twelve bytes from the backslash, so i lands on its last digit
                    // and the loop steps past it.
                    i += 11; // a whole pair
                    continue;
                }
            }
            // Reached by a low surrogate standing alone, or by a high one not followed by a low.
            // The recorded offset is that of the backslash, where parseChecked writes the
            // replacement.
            found.escapes.push_back(i);
            if (!marked)
                found.texts.push_back(ordinal);
            marked = true;
            i += 5;
        }
    }
    return found;
}

// "~" and "/" escaped for a pointer's reference token.
std::string pointerToken(const std::string &name)
{
    std::string out;
    out.reserve(name.size());
    // Each byte is escaped on its own, so a "~" is never escaped twice. For example, "a/b~" gives
    // "a~1b~0".
    for (const char c : name) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Builds the value as the parser's own builder does, and notes the pointer of each text that held
// a lone surrogate (counted in the order the texts come, as the scan counted them).
class NotingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The DOM builder is made with exceptions allowed, so a syntax error throws out of sax_parse
    // into parseChecked's catch. texts is held by reference and must outlive the builder; with
    // replaced null, texts are only counted.
    NotingBuilder(Json &root, const std::vector<qsizetype> &texts, Replaced *replaced)
        : m_dom(root, true), m_texts(texts), m_replaced(replaced)
    {
    }

    bool null() { return place() && m_dom.null(); }
    bool boolean(bool v) { return place() && m_dom.boolean(v); }
    bool number_integer(number_integer_t v) { return place() && m_dom.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return place() && m_dom.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t &s) { return place() && m_dom.number_float(v, s); }
    bool binary(binary_t &v) { return place() && m_dom.binary(v); }
    bool string(string_t &v)
    {
        place();
        // note() runs here for value texts and in key() for names, so every text the scan counted
        // is counted here too, in the same order.
        note();
        return m_dom.string(v);
    }
    bool key(string_t &v)
    {
        // The token is set before note(), so a name that held a lone surrogate gets a pointer
        // ending in that name itself, in its replaced U+FFFD form.
        m_levels.back().token = pointerToken(v);
        note();
        return m_dom.key(v);
    }
    bool start_object(std::size_t n)
    {
        place();
        m_levels.push_back(Level{});
        return m_dom.start_object(n);
    }
    bool end_object()
    {
        // Popped before forwarding, so the level stack mirrors the lists and objects the DOM
        // builder has open.
        m_levels.pop_back();
        return m_dom.end_object();
    }
    bool start_array(std::size_t n)
    {
        place();
        m_levels.push_back(Level{true});
        return m_dom.start_array(n);
    }
    bool end_array()
    {
        m_levels.pop_back();
        return m_dom.end_array();
    }
    template<class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &ex)
    {
        return m_dom.parse_error(position, token, ex);
    }

private:
    // One level per open list or object, outermost first; joined with "/", their tokens form the
    // pointer of the current value.
    struct Level {
        bool array = false;
        std::size_t next = 0;
        std::string token{}; // the member's name or the element's index
    };

    // A value begins: in a list it is the next element.
    bool place()
    {
        // In an object the token is the name just given to key(), so nothing changes here. In a
        // list, the third element gets the token "2".
        if (!m_levels.empty() && m_levels.back().array)
            m_levels.back().token = std::to_string(m_levels.back().next++);
        return true;
    }
    void note()
    {
        const qsizetype ordinal = m_ordinal++;
        // texts ascends, so one cursor suffices: ordinals not in it pass by, and a match advances
        // the cursor.
        if (m_nextText >= m_texts.size() || m_texts[m_nextText] != ordinal)
            return;
        ++m_nextText;
        if (!m_replaced)
            return;
        std::string pointer;
        // In {"a":[1,"x"]} with the lone escape in "x", the levels give "/a" then "/1", so the
        // pointer is "/a/1". A lone top-level text gets the empty pointer, which names the whole
        // document.
        for (const Level &level : m_levels)
            pointer += '/' + level.token;
        m_replaced->push_back(std::move(pointer));
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_dom;
    const std::vector<qsizetype> &m_texts;
    Replaced *m_replaced;
    std::vector<Level> m_levels;
    qsizetype m_ordinal = 0;
    std::size_t m_nextText = 0;
};

// The parsed value, or the reason it is none.
Json parseChecked(QByteArrayView utf8, QString *failure, Replaced *replaced)
{
    // Checked before any parsing, since the library's parser recurses once per level.
    if (const qsizetype at = tooDeepAt(utf8, maxDepth); at >= 0) {
        if (failure)
            *failure = QStringLiteral("FormatException: JSON nested deeper than %1 levels (at offset %2)")
                           .arg(maxDepth)
                           .arg(at);
        // A discarded value is how callers tell a refusal apart from any real value, null
        // included.
        return Json(Json::value_t::discarded);
    }
    const LoneSurrogates lone = findLoneSurrogates(utf8);
    try {
        // When no failure text is wanted, the non-throwing overload returns a discarded value on
        // error instead of throwing.
        if (lone.escapes.empty())
            return failure ? Json::parse(utf8.begin(), utf8.end())
                           : Json::parse(utf8.begin(), utf8.end(), nullptr, false);
        // The parser refuses a lone surrogate: each such escape is read as U+FFFD instead, an
        // escape of the same length, so that offsets in failures still point into the text sent.
        QByteArray mended = utf8.toByteArray();
        for (const qsizetype at : lone.escapes)
            std::memcpy(mended.data() + at, "\\ufffd", 6);
        Json value;
        Replaced noted;
        NotingBuilder builder(value, lone.texts, &noted);
        Json::sax_parse(mended.constBegin(), mended.constEnd(), &builder);
        // Appended only after a successful read, so a refused document adds nothing to the
        // caller's list; entries already there are kept.
        if (replaced)
            replaced->insert(replaced->end(), noted.begin(), noted.end());
        return value;
    } catch (const Json::exception &e) {
        if (failure)
            *failure = QStringLiteral("FormatException: %1").arg(QString::fromUtf8(e.what()));
        return Json(Json::value_t::discarded);
    }
}

} // namespace

bool replacedWithin(const Replaced &replaced, std::string_view pointer)
{
    for (const std::string &entry : replaced) {
        // Matches whole reference tokens only. For "/a", the entries "/a" and "/a/0" match but
        // "/ab" does not; the empty pointer matches every entry.
        if (entry.size() >= pointer.size() && std::string_view(entry).substr(0, pointer.size()) == pointer
            && (entry.size() == pointer.size() || entry[pointer.size()] == '/'))
            return true;
    }
    return false;
}

Json parse(const QByteArray &utf8, Replaced *replaced)
{
    QString failure;
    Json value = parseChecked(utf8, &failure, replaced);
    // parseChecked always writes a non-empty message on refusal, so an empty failure means
    // success, even when the value read is null.
    if (!failure.isEmpty())
        throw FormatError(failure);
    return value;
}

Json parse(const QString &text, Replaced *replaced)
{
    // Goes through UTF-8 bytes, so the same checks and byte offsets apply as for text received.
    return parse(text.toUtf8(), replaced);
}

std::optional<Json> tryParse(QByteArrayView utf8, Replaced *replaced)
{
    Json value = parseChecked(utf8, nullptr, replaced);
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
        // level is the number of lists and objects enclosing v, so v sits at depth level + 1. With
        // limit 1, the inner list of [[1]] is at depth 2 and gives true, the same count tooDeepAt
        // uses.
        const auto [v, level] = open.back();
        open.pop_back();
        if (!v->is_structured())
            continue;
        if (level + 1 > limit)
            return true;
        for (const Json &child : *v) {
            // Scalars are never pushed, so the stack holds only lists and objects.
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
    // Unsigned values are read as quint64, so those above the qint64 range print exactly.
    if (v.is_number_integer())
        return v.is_number_unsigned() ? QString::number(v.get<quint64>()) : QString::number(v.get<qint64>());
    const double d = v.get<double>();
    // Whole reals below 1e15 print with ".0" to stay apart from integers: 3.0 gives "3.0" while 3
    // gives "3". The qint64 cast is exact in this range.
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
    // level counts the lists and objects around value. The cut at maxDepth bounds this function's
    // own recursion even for values built in code and never read through parse.
    switch (value.type()) {
    case Json::value_t::string:
        // Texts appear without quotes or escaping.
        return toQString(value.get_ref<const std::string &>());
    case Json::value_t::null:
    // A discarded value, which is what a refused read returns, shows as null.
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
    // For example, a member "title" holding 5 gives "type 'number' is not a subtype of type
    // 'String' of 'title'".
    throw TypeError(QStringLiteral("type '%1' is not a subtype of type '%2' of '%3'")
                        .arg(typeName(got), QString::fromUtf8(expected), QString::fromUtf8(key)));
}

} // namespace

const Json *member(const Json &obj, const char *key)
{
    // Any non-object, null and lists included, has no members.
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

const Json *present(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    // A member holding JSON null counts as absent.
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
    // Only integers pass: 3.0 is a real and throws, and so does the text "3".
    if (!m->is_number_integer())
        wrongType(key, "int", *m);
    return m->get<qint64>();
}

const Json *strictMap(const Json &obj, const char *key)
{
    const Json *m = present(obj, key);
    // Gives nullptr for absent or null and the member itself for an object, so callers must check
    // before dereferencing.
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
    // what names the value in the message where a key would otherwise stand.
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
    // Null and other types give none here, whereas the strict readers throw for them.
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
    // Only a JSON boolean counts: the text "true" or the number 1 gives the default.
    return (m && m->is_boolean()) ? m->get<bool>() : def;
}

qint64 intOr(const Json &obj, const char *key, qint64 def)
{
    const Json *m = member(obj, key);
    if (!m || !m->is_number())
        return def;
    // A real with a fraction is refused rather than cut: 2.5 gives def, while 3.0 goes on to give
    // 3. NaN fails this test too, and infinities fail in truncatedInt.
    if (m->is_number_float() && std::trunc(m->get<double>()) != m->get<double>())
        return def;
    return truncatedInt(*m).value_or(def);
}

std::optional<double> number(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    // Integers come back as double, so those beyond 2^53 may lose their last digits.
    if (m && m->is_number())
        return m->get<double>();
    return std::nullopt;
}

std::optional<qint64> truncatedInt(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_unsigned: {
        const quint64 u = value.get<quint64>();
        // An unsigned value above the qint64 maximum gives none rather than wrapping.
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_float: {
        // Truncation goes toward zero, so -2.7 gives -2.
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
        // Only values that truncatedInt refused reach here: an unsigned beyond qint64, or a real
        // at or beyond plus or minus 2^63. For example, 1e30 gives the maximum and -1e30 the
        // minimum.
        return d > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    if (value.is_string()) {
        bool ok = false;
        // Only a whole decimal integer parses: "42" gives 42, while "4.2" gives 0.
        const qint64 n = toQString(value.get_ref<const std::string &>()).toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

qint64 tolerantInt(const Json &obj, const char *key)
{
    const Json *m = member(obj, key);
    // A non-object obj also gives 0, since member() finds nothing in it.
    return m ? tolerantInt(*m) : 0;
}

} // namespace json
