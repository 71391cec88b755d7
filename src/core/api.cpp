/*
 * Turns HTTP answers into JSON or thrown errors, and holds the helpers that the endpoint sources
 * share. get, post, patch and del all call exchange. exchange builds a Transport request, applies
 * the sign-in exception to the 401 rule, awaits the send and hands the answer to readAnswer.
 * readAnswer throws through fail for a status above 399, then decodes the body with decodeBody and
 * parses it. fail turns an error body into a readable message, using detailText, and through it
 * entryLine and fieldPath, for a JSON "detail" value. tokenExpMs, pathComponent, machineToolNames
 * and fetchBytesStatus stand outside that frame.
 */
#include "core/api.h"

#include "core/api_session.h"
#include "core/text_util.h"

#include <QStringDecoder>

#include <limits>
#include <stdexcept>

namespace {

using text::trimmed;

// Joins the parts of a validation error's "loc" list with dots and drops a leading section name:
// ["body","user","email"] gives "user.email". ["body"] alone stays "body", because at least two
// parts are needed before the section is dropped.
QString fieldPath(const Json *loc)
{
    // Anything but an array gives no path, so entryLine shows the message alone.
    if (!loc || !loc->is_array())
        return {};
    QStringList parts;
    for (const Json &el : *loc) {
        QString part;
        if (el.is_number())
            part = json::textForm(el);
        else if (el.is_string())
            part = trimmed(json::toQString(el.get<std::string>()));
        // Elements that are neither numbers nor strings, and blank strings, are skipped rather
        // than kept as empty parts between dots.
        if (!part.isEmpty())
            parts << part;
    }
    static const QStringList sections = {QStringLiteral("body"), QStringLiteral("query"), QStringLiteral("path"),
                                         QStringLiteral("header"), QStringLiteral("cookie")};
    if (parts.size() >= 2 && sections.contains(parts.first()))
        parts.removeFirst();
    return parts.join(QLatin1Char('.'));
}

// Makes one line of a detail list. A string entry becomes its trimmed text. An object becomes its
// "msg" with its field path in front: {"loc":["body","age"],"msg":"too low"} gives "age: too low".
// An object without a non-blank "msg" gives the empty text, which detailText drops.
QString entryLine(const Json &entry)
{
    if (entry.is_string())
        return trimmed(json::toQString(entry.get<std::string>()));
    const std::optional<QString> msg = json::optText(entry, "msg");
    if (!msg)
        return {};
    const QString text = trimmed(*msg);
    if (text.isEmpty())
        return {};
    const QString path = fieldPath(json::member(entry, "loc"));
    return path.isEmpty() ? text : path + QStringLiteral(": ") + text;
}

struct Charset {
    QByteArray mime;    // lower case, without parameters
    QByteArray charset; // lower case, without quotes; empty when not given
};

// Splits a Content-Type value on ';': `Text/HTML; Charset="UTF-8"` gives mime "text/html" and
// charset "utf-8". When several charset parameters appear, the last one wins, because each match
// overwrites the one before.
Charset parseContentType(const QByteArray &contentType)
{
    Charset out;
    const QList<QByteArray> parts = contentType.split(';');
    out.mime = parts.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts.at(i).trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        // Quotes are removed only as a pair around the whole value; a single stray quote stays in
        // the charset name.
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        out.charset = value.trimmed().toLower();
    }
    return out;
}

[[noreturn]] void fail(int status, const QByteArray &body, const QByteArray &contentType)
{
    // The message is built from whatever the body holds; malformed bytes must not hide the status.
    const QString text = api::decodeBody(body, contentType);
    QString message = text;
    Json parsed;
    bool isJson = false;
    try {
        parsed = json::parse(text);
        isJson = true;
    } catch (const FormatError &) {
    }
    // JSON is tested first, so a 502 whose body is JSON keeps the server's own detail instead of
    // the fixed gateway message. JSON without a readable "detail" keeps the whole body text as the
    // message.
    if (isJson) {
        if (const Json *detail = json::present(parsed, "detail")) {
            const QString readable = api::detailText(*detail);
            if (!readable.isEmpty())
                message = readable;
        }
    } else if (status >= 502 && status <= 504) {
        message = QStringLiteral("the server was briefly unreachable (HTTP %1)").arg(status);
    } else if (text.size() > 300) {
        // A long non-JSON body, such as an HTML error page, is cut to its first 300 units plus an
        // ellipsis.
        message = text::headUnits(text, 300) + QChar(0x2026);
    }
    throw ApiException(status, message);
}

} // namespace

namespace api {

// Reads the second dot-separated segment of the token as base64url JSON and takes its "exp" claim
// in seconds. An integer exp of 1700000000 gives 1700000000000, and a real exp of 1.5 gives 1500.
// Every failure along the way gives 0.
qint64 tokenExpMs(const QString &token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return 0;
    QByteArray segment = parts.at(1).toLatin1();
    // toLatin1 turns a character outside Latin-1 into '?', which base64url never uses, so a '?'
    // marks text that cannot be the segment.
    if (parts.at(1).size() != segment.size() || segment.contains('?'))
        return 0; // not base64url text
    // Restores the padding that tokens leave out: a 10-character segment gets two '='. A length
    // that leaves remainder 1 gets three '=', the decode then fails and the result is 0.
    while (segment.size() % 4 != 0)
        segment += '=';
    const auto decoded = QByteArray::fromBase64Encoding(segment, QByteArray::Base64UrlEncoding
                                                                     | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return 0;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(*decoded);
    if (utf8.hasError())
        return 0;
    try {
        const Json payload = json::parse(text);
        const Json *exp = json::member(payload, "exp");
        if (!exp)
            return 0;
        // A real is scaled before the cut so that its fraction of a second counts.
        if (exp->is_number_float())
            return json::truncatedInt(Json(exp->get<double>() * 1000.0)).value_or(0);
        // Seconds whose milliseconds leave 64 bits are refused rather than wrapped.
        const std::optional<qint64> seconds = json::truncatedInt(*exp);
        // This limit is about 9.2e15 seconds, the largest count that can be multiplied by 1000
        // without overflowing qint64.
        constexpr qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        if (!seconds || *seconds > limit || *seconds < -limit)
            return 0;
        return *seconds * 1000;
    } catch (...) {
        return 0;
    }
}

// A string gives its trimmed text. A list gives up to three non-empty entry lines joined with ";
// ", then a count of the rest: five usable entries give "a; b; c (+2 more)". An object gives the
// first non-blank of "msg", "message" and "error". Anything else gives the empty text.
QString detailText(const Json &detail)
{
    if (detail.is_string())
        return trimmed(json::toQString(detail.get<std::string>()));
    if (detail.is_array()) {
        QStringList lines;
        for (const Json &entry : detail) {
            const QString line = entryLine(entry);
            // Entries that yield no line are left out entirely, so they do not count toward the
            // "more" figure either.
            if (!trimmed(line).isEmpty())
                lines << line;
        }
        if (lines.isEmpty())
            return {};
        QString out = lines.mid(0, 3).join(QStringLiteral("; "));
        if (lines.size() > 3)
            out += QStringLiteral(" (+%1 more)").arg(lines.size() - 3);
        return out;
    }
    if (detail.is_object()) {
        for (const char *key : {"msg", "message", "error"}) {
            const QString text = trimmed(json::textOr(detail, key));
            if (!text.isEmpty())
                return text;
        }
    }
    return {};
}

// `ok` starts out true and becomes false only when the chosen decoder reports an error. The
// Latin-1 path never fails. For example, "text/plain; charset=utf-8" decodes as UTF-8,
// "application/json" with no charset also decodes as UTF-8, and "text/html" with no charset
// decodes as Latin-1. A charset name that encodingForName does not know yields no encoding, so it
// falls back to Latin-1.
QString decodeBody(const QByteArray &body, const QByteArray &contentType, bool *ok)
{
    if (ok)
        *ok = true;
    const Charset ct = parseContentType(contentType);
    std::optional<QStringConverter::Encoding> encoding;
    if (!ct.charset.isEmpty())
        encoding = QStringConverter::encodingForName(ct.charset.constData());
    else if (ct.mime == "application/json")
        encoding = QStringConverter::Utf8;
    // No charset (or one this platform cannot decode): Latin-1, which every byte string is.
    if (!encoding || *encoding == QStringConverter::Latin1 || *encoding == QStringConverter::System)
        return QString::fromLatin1(body);
    QStringDecoder decoder(*encoding);
    const QString text = decoder(body);
    if (ok && decoder.hasError())
        *ok = false;
    return text;
}

// For example, "a b/c" becomes "a%20b%2Fc". The slash is escaped, so an id can never add path
// segments.
QString pathComponent(const QString &id)
{
    // Qt leaves ALPHA, DIGIT and "-._~" alone; "!*'()" are excluded from encoding on top.
    const QByteArray encoded = QUrl::toPercentEncoding(id, QByteArrayLiteral("!*'()"));
    // "." and ".." as a whole component are dot segments, which Qt resolves even when
    // percent-encoded: "/api/conversations/.." would become "/api". No address can carry them as
    // one component, so they are refused rather than sent to another resource.
    if (encoded == "." || encoded == "..")
        throw std::invalid_argument("\".\" and \"..\" cannot be sent as an identifier");
    return QString::fromLatin1(encoded);
}

const QStringList &machineToolNames()
{
    // Built once on first use, then returned by reference, so every caller sees the same list in
    // the same order.
    static const QStringList names = {
        QStringLiteral("read_file"),  QStringLiteral("list_dir"),      QStringLiteral("search_files"),
        QStringLiteral("write_file"), QStringLiteral("apply_patch"),   QStringLiteral("run_shell"),
        QStringLiteral("db_query"),   QStringLiteral("move_file"),     QStringLiteral("delete_file"),
        QStringLiteral("git_status"), QStringLiteral("git_diff"),      QStringLiteral("git_commit"),
        QStringLiteral("git_log"),    QStringLiteral("git_branch"),    QStringLiteral("git_checkout"),
        QStringLiteral("run_tests"),  QStringLiteral("save_document"),
    };
    return names;
}

QCoro::Task<BytesStatus> fetchBytesStatus(ApiSession *session, QString pathOrAddress)
{
    try {
        Transport::Request request;
        // Text that begins with "http" is taken as a whole address; anything else is taken as a
        // path on the session's server.
        if (pathOrAddress.startsWith(QLatin1String("http")))
            request.address = QUrl(pathOrAddress, QUrl::TolerantMode);
        else
            request.path = pathOrAddress;
        // Without a session, the transport's default limit applies.
        request.options.timeoutMs = session ? session->limits().fetchMs : Transport::defaultLimit;
        request.options.redirects = Transport::Redirects::Fetch;
        request.options.endsSessionOn401 = false;
        const Transport transport(session);
        const Transport::Answer answer = co_await transport.send(std::move(request));
        BytesStatus out;
        out.status = answer.status;
        // Only a 200 keeps the body. Any other status is reported with no bytes, and a thrown
        // failure falls through to the default BytesStatus.
        if (answer.status == 200)
            out.bytes = answer.body;
        co_return out;
    } catch (...) {
    }
    co_return BytesStatus{};
}

QCoro::Task<Answer> exchange(Transport transport, QByteArray method, QString path, std::optional<Json> body,
                             Transport::Options options)
{
    Transport::Request request;
    request.method = std::move(method);
    request.path = path;
    // A call without a body still sends Transport::Body::emptyJson rather than no body at all.
    request.body = body ? Transport::Body::json(*body) : Transport::Body::emptyJson();
    // A failed sign-in never signs anybody out.
    options.endsSessionOn401 = options.endsSessionOn401 && !path.endsWith(QLatin1String("/api/auth/login"));
    request.options = std::move(options);
    const Transport::Answer answer = co_await transport.send(std::move(request));
    Answer out;
    out.status = answer.status;
    // readAnswer throws for any status above 399, so an Answer that comes back always carries a
    // status of 399 or below.
    out.body = readAnswer(answer.status, answer.body, answer.contentType, &out.replaced);
    co_return out;
}

QCoro::Task<Json> get(Transport transport, QString path)
{
    // Named, not a default argument: GCC 12 destroys temporaries made inside co_await twice.
    const Transport::Options options;
    Answer answer = co_await exchange(std::move(transport), QByteArrayLiteral("GET"), std::move(path), std::nullopt,
                                      options);
    // The body is moved out of the answer rather than copied.
    co_return std::move(answer.body);
}

QCoro::Task<Json> post(Transport transport, QString path, std::optional<Json> body)
{
    const Transport::Options options;
    Answer answer = co_await exchange(std::move(transport), QByteArrayLiteral("POST"), std::move(path), std::move(body),
                                      options);
    co_return std::move(answer.body);
}

QCoro::Task<Json> patch(Transport transport, QString path, Json body)
{
    const Transport::Options options;
    Answer answer = co_await exchange(std::move(transport), QByteArrayLiteral("PATCH"), std::move(path),
                                      std::move(body), options);
    co_return std::move(answer.body);
}

QCoro::Task<Json> del(Transport transport, QString path)
{
    const Transport::Options options;
    Answer answer = co_await exchange(std::move(transport), QByteArrayLiteral("DELETE"), std::move(path), std::nullopt,
                                      options);
    co_return std::move(answer.body);
}

Json readAnswer(int status, const QByteArray &body, const QByteArray &contentType, json::Replaced *replaced)
{
    // The status is checked before decoding, so an error body in a broken charset still surfaces
    // as ApiException with its status, never as FormatError.
    if (status > 399)
        fail(status, body, contentType);
    bool ok = true;
    const QString text = api::decodeBody(body, contentType, &ok);
    // On a success status, bytes that are invalid in their charset refuse the whole answer instead
    // of parsing text full of U+FFFD.
    if (!ok)
        throw FormatError(QStringLiteral("FormatException: the answer is not valid text in its charset"));
    // An empty body, as a 204 might bring, gives JSON null rather than a parse error.
    if (text.isEmpty())
        return nullptr;
    return json::parse(text, replaced);
}

} // namespace api
