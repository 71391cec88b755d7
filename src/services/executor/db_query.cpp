#include "services/executor/db_query.h"

#include "core/text_util.h"
#include "services/executor/executor.h"
#include "services/executor/sql_read_only.h"
#include "services/process_runner.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QUrl>

#include <memory>

namespace db_query {

// The server keeps its own state in a database of this name. Refused by default: an agent that
// reaches it could read or change the appliance's accounts and runs behind the server's back.
const Setting<QString> refusedDatabase{QStringLiteral("bx_db_refused_name"), QStringLiteral("brindlet")};

namespace {

bool isKind(const QString &kind, std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        if (kind == QLatin1StringView(name))
            return true;
    }
    return false;
}

bool isMongo(const QString &kind)
{
    return isKind(kind, {"mongodb", "mongo"});
}

const QRegularExpression &writeStatement()
{
    static const QRegularExpression re(
        QStringLiteral(
            R"(^\s*(insert|update|delete|drop|alter|create|truncate|merge|replace|grant|revoke|call|exec|into\s+outfile)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &mongoWrite()
{
    static const QRegularExpression re(QStringLiteral("^(insert|update|delete|replace|drop)"),
                                       QRegularExpression::CaseInsensitiveOption);
    return re;
}

// ---- what a read-only call may not run, wherever it stands in the statement

enum class Dialect { Postgres, Mysql, Oracle, Other };

Dialect dialectOf(const QString &kind)
{
    if (isKind(kind, {"postgres", "postgresql"}))
        return Dialect::Postgres;
    if (isKind(kind, {"mysql", "mariadb"}))
        return Dialect::Mysql;
    if (kind == QLatin1StringView("oracle"))
        return Dialect::Oracle;
    return Dialect::Other;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c.unicode() >= 0x80;
}

// The statement as the server's parser sees it: what stands inside string literals, quoted
// identifiers, dollar-quoted strings and comments is replaced, so that a keyword is found wherever
// it stands but never inside a literal. A literal or a quoted name becomes " 0 ", a comment a
// blank; line breaks outside them stay. `backslashEscapes` reads "\'" inside a quoted text as an
// escaped quote (MySQL's default, PostgreSQL's E'' strings and its old string setting): a caller
// checks both readings, since the server's setting is not known here.
// MySQL runs the body of a "/*! ... */" comment, so that body is read as code.
QString codeOf(const QString &sql, Dialect dialect, bool backslashEscapes)
{
    QString out;
    out.reserve(sql.size() + 16);
    const qsizetype n = sql.size();
    qsizetype i = 0;
    bool inRunComment = false; // inside MySQL's "/*! ... */"
    auto at = [&](qsizetype k) { return k < n ? sql.at(k) : QChar(); };
    // Skips a quoted text that starts at i; `escapes` lets a backslash take the next unit.
    auto skipQuoted = [&](QChar quote, bool escapes) {
        ++i;
        while (i < n) {
            const QChar c = sql.at(i);
            if (escapes && c == QLatin1Char('\\')) {
                i += 2;
                continue;
            }
            if (c == quote) {
                if (at(i + 1) == quote) {
                    i += 2;
                    continue;
                }
                ++i;
                return;
            }
            ++i;
        }
    };
    while (i < n) {
        const QChar c = sql.at(i);
        const QChar next = at(i + 1);
        const bool afterWord = i > 0 && isWordChar(sql.at(i - 1));
        // Comments.
        if (c == QLatin1Char('-') && next == QLatin1Char('-')) {
            // MySQL starts a comment only when a blank or a control character follows.
            const QChar third = at(i + 2);
            if (dialect != Dialect::Mysql || i + 2 >= n || third.isSpace() || third.unicode() < 0x20) {
                while (i < n && sql.at(i) != QLatin1Char('\n') && sql.at(i) != QLatin1Char('\r'))
                    ++i;
                out += QLatin1Char(' ');
                continue;
            }
        }
        if (c == QLatin1Char('#') && dialect == Dialect::Mysql) {
            while (i < n && sql.at(i) != QLatin1Char('\n') && sql.at(i) != QLatin1Char('\r'))
                ++i;
            out += QLatin1Char(' ');
            continue;
        }
        if (c == QLatin1Char('/') && next == QLatin1Char('*')) {
            if (dialect == Dialect::Mysql
                && (at(i + 2) == QLatin1Char('!')
                    || (at(i + 2).toLower() == QLatin1Char('m') && at(i + 3) == QLatin1Char('!')))) {
                i += at(i + 2) == QLatin1Char('!') ? 3 : 4;
                inRunComment = true;
                out += QLatin1Char(' ');
                continue;
            }
            // PostgreSQL nests comments; the others end at the first "*/".
            int depth = 1;
            i += 2;
            while (i < n && depth > 0) {
                if (sql.at(i) == QLatin1Char('*') && at(i + 1) == QLatin1Char('/')) {
                    --depth;
                    i += 2;
                } else if (dialect == Dialect::Postgres && sql.at(i) == QLatin1Char('/')
                           && at(i + 1) == QLatin1Char('*')) {
                    ++depth;
                    i += 2;
                } else {
                    ++i;
                }
            }
            out += QLatin1Char(' ');
            continue;
        }
        if (inRunComment && c == QLatin1Char('*') && next == QLatin1Char('/')) {
            inRunComment = false;
            i += 2;
            out += QLatin1Char(' ');
            continue;
        }
        // Quoted texts.
        const bool nationalQ = i > 0 && sql.at(i - 1).toLower() == QLatin1Char('n')
                               && !(i > 1 && isWordChar(sql.at(i - 2)));
        if (dialect == Dialect::Oracle && c.toLower() == QLatin1Char('q') && next == QLatin1Char('\'')
            && (!afterWord || nationalQ) && i + 2 < n) {
            // q'[...]', q'{...}', q'!...!': ends at the closing character followed by a quote.
            const QChar open = sql.at(i + 2);
            const qsizetype pair = QStringView(u"[{<(").indexOf(open);
            const QChar close = pair >= 0 ? QStringView(u"]}>)").at(pair) : open;
            const qsizetype end = sql.indexOf(QString(close) + QLatin1Char('\''), i + 3);
            i = end < 0 ? n : end + 2;
            out += QStringLiteral(" 0 ");
            continue;
        }
        if (c == QLatin1Char('\'')) {
            bool escapes = backslashEscapes;
            if (dialect == Dialect::Postgres && i > 0 && sql.at(i - 1).toLower() == QLatin1Char('e')
                && !(i > 1 && isWordChar(sql.at(i - 2))))
                escapes = true; // E'...'
            skipQuoted(c, escapes);
            out += QStringLiteral(" 0 ");
            continue;
        }
        if (c == QLatin1Char('"')) {
            // A PostgreSQL name never escapes; MySQL's "..." is a string unless ANSI_QUOTES.
            skipQuoted(c, dialect == Dialect::Mysql && backslashEscapes);
            out += QStringLiteral(" 0 ");
            continue;
        }
        if (c == QLatin1Char('`') && dialect != Dialect::Postgres) {
            skipQuoted(c, false);
            out += QStringLiteral(" 0 ");
            continue;
        }
        if (c == QLatin1Char('[') && dialect == Dialect::Other) {
            skipQuoted(QLatin1Char(']'), false);
            out += QStringLiteral(" 0 ");
            continue;
        }
        if (c == QLatin1Char('$') && dialect == Dialect::Postgres && !afterWord) {
            // $tag$ ... $tag$, the tag empty or a name.
            qsizetype k = i + 1;
            while (k < n && sql.at(k) != QLatin1Char('$')
                   && (sql.at(k).isLetter() || sql.at(k) == QLatin1Char('_') || sql.at(k).unicode() >= 0x80
                       || (k > i + 1 && sql.at(k).isDigit())))
                ++k;
            if (k < n && sql.at(k) == QLatin1Char('$')) {
                const QString tag = sql.mid(i, k - i + 1);
                const qsizetype end = sql.indexOf(tag, k + 1);
                i = end < 0 ? n : end + tag.size();
                out += QStringLiteral(" 0 ");
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out.toLower();
}

// COPY that is not "COPY ... TO STDOUT": TO a file or PROGRAM, or FROM anything (a write, and FROM
// PROGRAM runs a program).
bool copiesOutsideTheAnswer(const QString &code)
{
    static const QRegularExpression copy(QStringLiteral(R"((?<![a-z0-9_$])copy(?![a-z0-9_$]))"));
    static const QRegularExpression word(QStringLiteral(R"([a-z_][a-z0-9_$]*)"));
    QRegularExpressionMatchIterator copies = copy.globalMatch(code);
    while (copies.hasNext()) {
        const qsizetype start = copies.next().capturedEnd();
        int depth = 0;
        bool toStdout = false;
        bool decided = false;
        for (qsizetype i = start; i < code.size() && !decided; ++i) {
            const QChar c = code.at(i);
            if (c == QLatin1Char('('))
                ++depth;
            else if (c == QLatin1Char(')'))
                --depth;
            if (depth != 0 || !(c.isLetter() || c == QLatin1Char('_')) || (i > 0 && isWordChar(code.at(i - 1))))
                continue;
            const QRegularExpressionMatch w = word.match(code, i, QRegularExpression::NormalMatch,
                                                         QRegularExpression::AnchorAtOffsetMatchOption);
            const QString name = w.captured();
            if (name == QLatin1StringView("from")) {
                decided = true;
            } else if (name == QLatin1StringView("to")) {
                decided = true;
                const QRegularExpressionMatch target = word.match(code, w.capturedEnd(),
                                                                  QRegularExpression::NormalMatch);
                toStdout = target.hasMatch() && target.captured() == QLatin1StringView("stdout")
                           && code.mid(w.capturedEnd(), target.capturedStart() - w.capturedEnd()).trimmed().isEmpty();
            }
            i = w.capturedEnd() - 1;
        }
        if (!toStdout)
            return true;
    }
    return false;
}

// What no read-only call runs, matched on the code of the statement: the write forms anywhere (a
// function of the same name, "replace(" or "insert(" or "truncate(", is a read); writing files and
// running programs; server settings; statements hidden in a text that another statement runs; a
// switch of the session back to read-write.
const QRegularExpression &forbiddenCode()
{
    static const QRegularExpression re(QStringLiteral(
        R"((?<![a-z0-9_$])(?:)"
        R"((?:insert|replace|truncate)(?![a-z0-9_$])(?!\s*\()|)"
        R"((?:update|delete|drop|alter|create|merge|grant|revoke|call|exec|rename|install|uninstall|shutdown|)"
        R"(do|execute|prepare|binlog)(?![a-z0-9_$])|)"
        R"(into\s+(?:outfile|dumpfile)(?![a-z0-9_$])|)"
        R"(load\s+(?:data|xml)(?![a-z0-9_$])|)"
        R"(read\s+write(?![a-z0-9_$])|)"
        R"((?:default_transaction_read_only|transaction_read_only|tx_read_only)(?![a-z0-9_$])|)"
        R"((?:lo_export|lo_import|pg_file_write|pg_file_rename|pg_file_unlink|query_to_xml|)"
        R"(query_to_xmlschema|query_to_xml_and_xmlschema|ts_stat|dblink\w*)(?![a-z0-9_$])))"));
    return re;
}

// SET GLOBAL / SET PERSIST / SET @@global.x: a setting of the whole server.
bool setsTheServer(const QString &code)
{
    static const QRegularExpression set(QStringLiteral(R"((?<![a-z0-9_$])set(?![a-z0-9_$]))"));
    static const QRegularExpression scope(
        QStringLiteral(R"((?<![a-z0-9_$])(?:global|persist|persist_only)(?![a-z0-9_$]))"));
    return code.contains(set) && code.contains(scope);
}

// A command of the client rather than of the server: psql's and mysql's backslash commands (\!,
// \o, \copy, \g, \w ...); mysql's DELIMITER, which it reads on any line and which lets one text
// hold many statements; and its named commands (system, source, tee ...), which it reads on a
// line that starts the statement, that is, after nothing but blanks and comments.
bool holdsClientCommand(const QString &code, Dialect dialect)
{
    if (code.contains(QLatin1Char('\\')))
        return true;
    if (dialect != Dialect::Mysql)
        return false;
    static const QRegularExpression delimiter(QStringLiteral(R"((?<![a-z0-9_$])delimiter(?![a-z0-9_$]))"));
    static const QRegularExpression named(
        QStringLiteral(R"(^\s*(?:system|source|tee|pager|connect|go|ego|edit)(?![a-z0-9_$]))"));
    return code.contains(delimiter) || code.contains(named);
}

bool refusedUnderReadOnly(const QString &kind, const QString &sql)
{
    const Dialect dialect = dialectOf(kind);
    for (const bool escapes : {false, true}) {
        const QString code = codeOf(sql, dialect, escapes);
        if (code.contains(forbiddenCode()) || copiesOutsideTheAnswer(code) || setsTheServer(code)
            || holdsClientCommand(code, dialect))
            return true;
    }
    return false;
}

// The SQL dialect whose reads the allowlist knows, or none (mongosh and unknown kinds).
std::optional<sql_read_only::Dialect> sqlDialect(const QString &kind)
{
    if (isKind(kind, {"postgres", "postgresql"}))
        return sql_read_only::Dialect::Postgres;
    if (isKind(kind, {"mysql", "mariadb"}))
        return sql_read_only::Dialect::Mysql;
    if (kind == QLatin1StringView("sqlite"))
        return sql_read_only::Dialect::Sqlite;
    if (isKind(kind, {"mssql", "sqlserver"}))
        return sql_read_only::Dialect::Mssql;
    if (kind == QLatin1StringView("oracle"))
        return sql_read_only::Dialect::Oracle;
    return std::nullopt;
}

// A statement that goes on after its end: "SELECT 1; DROP TABLE t". sqlplus also ends a statement
// at a line holding only "/" or at a blank line, and then reads the next line as a new command.
bool endsAtASqlplusLine(const QString &kind, const QString &sql)
{
    static const QRegularExpression sqlplusEnd(QStringLiteral(R"(\n[ \t\r]*/?[ \t\r]*\n\s*\S)"));
    return kind == QLatin1StringView("oracle") && sql.contains(sqlplusEnd);
}

bool holdsMoreThanOneStatement(const QString &kind, const QString &sql)
{
    static const QRegularExpression afterSemicolon(QStringLiteral(R"(;\s*\S)"));
    return sql.contains(afterSemicolon) || endsAtASqlplusLine(kind, sql);
}

QString jsonText(const Json &value)
{
    return QString::fromUtf8(json::dump(value));
}

QString memberJson(const Json &object, const char *key, const char *missing)
{
    const Json *value = json::present(object, key);
    return value ? jsonText(*value) : QString::fromLatin1(missing);
}

// One key=value list of libpq: the spans of its pairs, so that one pair can be cut out whole.
struct ConninfoPair {
    QString key;
    QString value;
    qsizetype begin = 0; // from the blank before the key
    qsizetype end = 0;
};

QList<ConninfoPair> conninfoPairs(const QString &text)
{
    QList<ConninfoPair> pairs;
    qsizetype i = 0;
    const qsizetype n = text.size();
    auto skipBlanks = [&] {
        while (i < n && text.at(i).isSpace())
            ++i;
    };
    while (true) {
        const qsizetype begin = i;
        skipBlanks();
        if (i >= n)
            break;
        ConninfoPair pair;
        pair.begin = begin;
        while (i < n && text.at(i) != QLatin1Char('=') && !text.at(i).isSpace())
            pair.key += text.at(i++);
        skipBlanks();
        if (i >= n || text.at(i) != QLatin1Char('=') || pair.key.isEmpty())
            throw BadConnection("a key=value list needs \"=\" after each key");
        ++i;
        skipBlanks();
        if (i < n && text.at(i) == QLatin1Char('\'')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\') && i < n) {
                    pair.value += text.at(i++);
                } else if (c == QLatin1Char('\'')) {
                    closed = true;
                    break;
                } else {
                    pair.value += c;
                }
            }
            if (!closed)
                throw BadConnection("a quoted value is not closed");
        } else {
            while (i < n && !text.at(i).isSpace()) {
                const QChar c = text.at(i++);
                if (c == QLatin1Char('\\') && i < n)
                    pair.value += text.at(i++);
                else
                    pair.value += c;
            }
        }
        pair.end = i;
        pairs << pair;
    }
    return pairs;
}

QString percentDecoded(const QString &text)
{
    return QUrl::fromPercentEncoding(text.toUtf8());
}

PgConnection splitPgUri(const QString &connection, qsizetype authorityStart)
{
    PgConnection out;
    QString rest = connection.mid(authorityStart);
    QString head = connection.left(authorityStart);
    // libpq reads the user information up to the first "@" before the first "/".
    qsizetype at = -1;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        if (rest.at(i) == QLatin1Char('/'))
            break;
        if (rest.at(i) == QLatin1Char('@')) {
            at = i;
            break;
        }
    }
    if (at >= 0) {
        const QString userInfo = rest.left(at);
        const qsizetype colon = userInfo.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            out.password = percentDecoded(userInfo.mid(colon + 1));
            rest = userInfo.left(colon) + rest.mid(at);
        }
    }
    // A password may also come as a parameter.
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0) {
        QStringList kept;
        for (const QString &item : rest.mid(query + 1).split(QLatin1Char('&'))) {
            const qsizetype eq = item.indexOf(QLatin1Char('='));
            if (percentDecoded(item.left(eq)) == QLatin1StringView("password")) {
                out.password = eq >= 0 ? percentDecoded(item.mid(eq + 1)) : QString();
                continue;
            }
            kept << item;
        }
        rest = rest.left(query) + (kept.isEmpty() ? QString() : QLatin1Char('?') + kept.join(QLatin1Char('&')));
    }
    out.connection = head + rest;
    return out;
}

// libpq lets an "options" parameter of the connection replace PGOPTIONS, which would turn the
// read-only session off; under read_only each one ends with the read-only switch too (the last
// "-c" of a setting wins).
QString keepPgSessionReadOnly(const QString &connection)
{
    const QString readOnly = QStringLiteral(" -c default_transaction_read_only=on");
    const bool uri = connection.startsWith(QLatin1StringView("postgresql://"), Qt::CaseInsensitive)
                     || connection.startsWith(QLatin1StringView("postgres://"), Qt::CaseInsensitive);
    if (uri) {
        const qsizetype query = connection.indexOf(QLatin1Char('?'));
        if (query < 0)
            return connection;
        QStringList items = connection.mid(query + 1).split(QLatin1Char('&'));
        for (QString &item : items) {
            const qsizetype eq = item.indexOf(QLatin1Char('='));
            if (eq < 0 || percentDecoded(item.left(eq)) != QLatin1StringView("options"))
                continue;
            item = item.left(eq + 1)
                   + QString::fromLatin1(QUrl::toPercentEncoding(percentDecoded(item.mid(eq + 1)) + readOnly));
        }
        return connection.left(query + 1) + items.join(QLatin1Char('&'));
    }
    if (!connection.contains(QLatin1Char('=')))
        return connection;
    QString out = connection;
    const QList<ConninfoPair> pairs = conninfoPairs(connection);
    for (auto it = pairs.crbegin(); it != pairs.crend(); ++it) {
        if (it->key != QLatin1StringView("options"))
            continue;
        QString value = it->value + readOnly;
        value.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
        out.replace(it->begin, it->end - it->begin, QStringLiteral(" options='") + value + QLatin1Char('\''));
    }
    return out.trimmed();
}

// The first parameter of a PostgreSQL connection that sets a session setting when the session
// starts (a search_path that puts a user's function before a built-in, a client encoding that
// reads the statement otherwise, any "-c" of options), or none. A connection that cannot be read
// is left to the command line, which refuses it.
std::optional<QString> sessionSettingOption(const QString &kind, const QString &connection)
{
    if (!isKind(kind, {"postgres", "postgresql"}))
        return std::nullopt;
    static const QStringList settingKeys = {QStringLiteral("options"), QStringLiteral("client_encoding"),
                                            QStringLiteral("application_name"),
                                            QStringLiteral("fallback_application_name")};
    const bool uri = connection.startsWith(QLatin1StringView("postgresql://"), Qt::CaseInsensitive)
                     || connection.startsWith(QLatin1StringView("postgres://"), Qt::CaseInsensitive);
    if (uri) {
        const qsizetype query = connection.indexOf(QLatin1Char('?'));
        if (query < 0)
            return std::nullopt;
        for (const QString &item : connection.mid(query + 1).split(QLatin1Char('&'))) {
            const QString key = percentDecoded(item.section(QLatin1Char('='), 0, 0));
            if (settingKeys.contains(key))
                return key;
        }
        return std::nullopt;
    }
    if (!connection.contains(QLatin1Char('=')))
        return std::nullopt;
    try {
        for (const ConninfoPair &pair : conninfoPairs(connection)) {
            if (settingKeys.contains(pair.key))
                return pair.key;
        }
    } catch (const BadConnection &) {
    }
    return std::nullopt;
}

// Whether the client's answer to the interrupt at its limit shows the statement cancelled on the
// server: psql sends a cancel request and prints the server's refusal to go on, the mysql client
// sends KILL QUERY on a second connection and prints the server's error 1317 for the statement.
// Only what came after the interrupt counts, so an earlier output cannot pass for it.
bool cancelConfirmed(const QString &kind, const proc::RunOutcome &outcome)
{
    if (!outcome.interrupted)
        return false;
    if (isKind(kind, {"postgres", "postgresql"}))
        return outcome.errAfterInterrupt.contains(QLatin1StringView("canceling statement due to user request"));
    if (isKind(kind, {"mysql", "mariadb"}))
        return outcome.errAfterInterrupt.contains(QLatin1StringView("ERROR 1317 (70100)"));
    return false;
}

// What the agent is told of a client stopped at its limit, or by the user's stop of the run:
// whether the statement is gone, or may still change the data (a retry could then run a write
// twice).
QString limitNote(const QString &kind, bool cancelled)
{
    const QString head =
        QStringLiteral("the %1 client did not finish within the %2 s limit").arg(kind).arg(clientLimitSeconds);
    if (cancelled)
        return head + QStringLiteral("; the running statement was cancelled on the server");
    return head
           + QStringLiteral(" and was stopped; the cancel of its statement on the server could not be confirmed, "
                            "so the statement may still complete");
}

QString stopNote(const QString &kind, bool cancelled)
{
    const QString head = QStringLiteral("the %1 client was stopped before it finished").arg(kind);
    if (cancelled)
        return head + QStringLiteral("; the running statement was cancelled on the server");
    return head
           + QStringLiteral("; the cancel of its statement on the server could not be confirmed, so the statement "
                            "may still complete");
}

// Text that is not UTF-8 (a binary value, a column of another encoding) is shown with U+FFFD in
// its place rather than hiding the whole answer; the agent is told how much of it was replaced.
QString replacedNote(qsizetype bytes)
{
    return bytes == 1
               ? QStringLiteral("NOTE: 1 byte of the output was not valid UTF-8 and is shown as U+FFFD")
               : QStringLiteral("NOTE: %1 bytes of the output were not valid UTF-8 and are shown as U+FFFD").arg(bytes);
}

} // namespace

Request readRequest(const Json &args)
{
    Request request;
    request.kind = text::trimmed(executor::textArg(args, "kind", QString())).toLower();
    request.connection = text::trimmed(executor::textArg(args, "connection", QString()));
    request.sql = executor::textArg(args, "sql", QString());
    request.readOnly = json::boolOr(args, "read_only");
    const Json *mongo = json::member(args, "mongo");
    request.mongo = mongo && mongo->is_object() ? *mongo : Json(nullptr);
    return request;
}

std::optional<QString> refusal(const Request &request)
{
    if (request.kind.isEmpty() || request.connection.isEmpty())
        return QStringLiteral("db_query requires \"kind\" and \"connection\"");
    const QString refused = text::trimmed(refusedDatabase.read());
    if (!refused.isEmpty()) {
        const QString database = executor::textArg(request.mongo, "database", QString());
        if (request.connection.contains(refused, Qt::CaseInsensitive)
            || database.contains(refused, Qt::CaseInsensitive))
            return QStringLiteral("refusing to connect to the appliance database");
    }
    if (request.readOnly) {
        if (const std::optional<QString> key = sessionSettingOption(request.kind, request.connection))
            return QStringLiteral("read_only is set \u2014 refusing the connection option \"%1\", which sets a "
                                  "session setting")
                .arg(*key);
    }
    if (request.readOnly && !request.sql.isEmpty()) {
        if (request.sql.contains(writeStatement()))
            return QStringLiteral("read_only is set \u2014 refusing a write statement");
        // A later statement could turn a session writable again, or write where the prefix test
        // does not look; only a session that stays read-only may run a list.
        const bool mayList = sessionStaysReadOnly(request.kind);
        const std::optional<sql_read_only::Dialect> dialect = sqlDialect(request.kind);
        // For SQL the tokenizer finds the semicolons that end a statement; sqlplus also ends one
        // at a line of its own.
        const bool list = dialect ? endsAtASqlplusLine(request.kind, request.sql)
                                  : holdsMoreThanOneStatement(request.kind, request.sql);
        if (!mayList && list)
            return QStringLiteral("read_only is set \u2014 refusing a list of statements");
        if (dialect) {
            // The session's own read-only mode lets through what writes outside the tables (large
            // objects, replication slots, sequences, files, settings, other sessions), so a
            // statement runs only when all of it is known to read.
            switch (sql_read_only::check(*dialect, request.sql, mayList)) {
            case sql_read_only::Verdict::Reads:
                break;
            case sql_read_only::Verdict::List:
                return QStringLiteral("read_only is set \u2014 refusing a list of statements");
            case sql_read_only::Verdict::Writes:
                return QStringLiteral("read_only is set \u2014 refusing a write statement");
            case sql_read_only::Verdict::Unknown:
                return QStringLiteral("read_only is set \u2014 refusing a statement that is not known to be read-only");
            }
        } else if (refusedUnderReadOnly(request.kind, request.sql)) {
            // A mongosh script, or a kind refused further on: the words that write.
            return QStringLiteral("read_only is set \u2014 refusing a write statement");
        }
    }
    const QString operation = executor::textArg(request.mongo, "operation", QStringLiteral("find"));
    if (request.readOnly && operation.contains(mongoWrite()))
        return QStringLiteral("read_only is set \u2014 refusing a MongoDB write (%1)").arg(operation);
    return std::nullopt;
}

bool sessionStaysReadOnly(const QString &kind)
{
    // sqlite3 opens the file read-only and its safe mode forbids ATTACH. PostgreSQL and MySQL are
    // opened read-only too, but a statement of the session may switch that off again.
    return kind == QLatin1StringView("sqlite");
}

UriParts parseUri(const QString &connection)
{
    if (!connection.contains(QLatin1StringView("://"))) {
        // A bare database name. Anything else without "//" would put user information into
        // the path, and a password onto the command line.
        if (connection.contains(QLatin1Char(':')) || connection.contains(QLatin1Char('@')))
            throw BadConnection("expected scheme://user:password@host:port/database");
        UriParts parts;
        parts.database = connection.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
        return parts;
    }
    const QUrl url(connection, QUrl::StrictMode);
    if (!url.isValid())
        throw BadConnection("expected scheme://user:password@host:port/database");
    UriParts parts;
    parts.host = url.host(QUrl::FullyDecoded);
    parts.port = url.port();
    // QUrl splits the user information at its first ":".
    parts.user = url.userName(QUrl::FullyDecoded);
    parts.password = url.password(QUrl::FullyDecoded);
    parts.database = url.path(QUrl::FullyDecoded).section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    return parts;
}

PgConnection splitPgPassword(const QString &connection)
{
    for (const char *scheme : {"postgresql://", "postgres://"}) {
        const QLatin1StringView prefix(scheme);
        if (connection.startsWith(prefix, Qt::CaseInsensitive))
            return splitPgUri(connection, prefix.size());
    }
    if (!connection.contains(QLatin1Char('=')))
        return PgConnection{connection, std::nullopt};
    PgConnection out;
    out.connection = connection;
    const QList<ConninfoPair> pairs = conninfoPairs(connection);
    for (auto it = pairs.crbegin(); it != pairs.crend(); ++it) {
        if (it->key != QLatin1StringView("password"))
            continue;
        if (!out.password)
            out.password = it->value; // libpq takes the last one
        out.connection.remove(it->begin, it->end - it->begin);
    }
    out.connection = out.connection.trimmed();
    return out;
}

std::optional<ClientCall> buildCall(const Request &request, const QString &sqlitePath, const QString &scriptPath)
{
    const QString &kind = request.kind;
    const QString &sql = request.sql;
    ClientCall call;
    if (isKind(kind, {"postgres", "postgresql"})) {
        PgConnection pg = splitPgPassword(request.connection);
        if (request.readOnly)
            pg.connection = keepPgSessionReadOnly(pg.connection);
        // --no-password: a missing password ends the call instead of a prompt on a terminal that
        // a process in its own group can never read.
        call.program = QStringLiteral("psql");
        call.arguments = {QStringLiteral("--no-password"),
                          QStringLiteral("--dbname=") + pg.connection,
                          QStringLiteral("-v"),
                          QStringLiteral("ON_ERROR_STOP=1"),
                          QStringLiteral("-P"),
                          QStringLiteral("pager=off"),
                          QStringLiteral("-c"),
                          sql};
        if (pg.password && !pg.password->isEmpty())
            call.environment << qMakePair(QStringLiteral("PGPASSWORD"), *pg.password);
        if (request.readOnly) {
            QString options = QProcessEnvironment::systemEnvironment().value(QStringLiteral("PGOPTIONS"));
            if (!options.isEmpty())
                options += QLatin1Char(' ');
            call.environment << qMakePair(QStringLiteral("PGOPTIONS"),
                                          options + QStringLiteral("-c default_transaction_read_only=on"));
        }
    } else if (kind == QLatin1StringView("sqlite")) {
        // The statement goes on standard input, where it can never be read as an option; safe
        // mode refuses ATTACH and the dot-commands that reach other files or run programs.
        call.program = QStringLiteral("sqlite3");
        call.arguments = {QStringLiteral("-safe")};
        if (request.readOnly)
            call.arguments << QStringLiteral("-readonly");
        call.arguments << sqlitePath;
        call.input = sql.toUtf8();
    } else if (isMongo(kind)) {
        // mongosh takes no password from the environment: the connection lives in a file only the
        // user can read, which the script loads first.
        call.program = QStringLiteral("mongosh");
        call.arguments = {QStringLiteral("--nodb"), QStringLiteral("--quiet"), QStringLiteral("--eval"),
                          QStringLiteral("load(") + jsonText(json::of(scriptPath)) + QStringLiteral(");\n")
                              + mongoEval(request.mongo, sql)};
        call.privateScript = (QStringLiteral("db = connect(") + jsonText(json::of(request.connection))
                              + QStringLiteral(");\n"))
                                 .toUtf8();
    } else if (isKind(kind, {"mysql", "mariadb"})) {
        const UriParts uri = parseUri(request.connection);
        call.program = QStringLiteral("mysql");
        call.arguments = {QStringLiteral("-h"), uri.host.isEmpty() ? QStringLiteral("127.0.0.1") : uri.host};
        if (uri.port >= 0)
            call.arguments << QStringLiteral("-P") << QString::number(uri.port);
        if (!uri.user.isEmpty())
            call.arguments << QStringLiteral("-u") << uri.user;
        if (!uri.database.isEmpty())
            call.arguments << QStringLiteral("-D") << uri.database;
        if (request.readOnly)
            call.arguments << QStringLiteral("--init-command=SET SESSION TRANSACTION READ ONLY");
        // The answer is read as UTF-8, and only utf8mb4 carries every character (utf8mb3 turns
        // those beyond three bytes, emoji among them, into "?").
        // A server may ask the client for any file it can read ("LOAD DATA LOCAL INFILE" in its
        // answer); an option file of the user's may allow that. Options on the command line win
        // over option files, and of two on the command line the later one.
        call.arguments << QStringLiteral("--default-character-set=utf8mb4") << QStringLiteral("--local-infile=0")
                       << QStringLiteral("-e") << sql;
        if (!uri.password.isEmpty())
            call.environment << qMakePair(QStringLiteral("MYSQL_PWD"), uri.password);
    } else if (isKind(kind, {"mssql", "sqlserver"})) {
        const UriParts uri = parseUri(request.connection);
        const QString host = uri.host.isEmpty() ? QStringLiteral("127.0.0.1") : uri.host;
        call.program = QStringLiteral("sqlcmd");
        call.arguments = {QStringLiteral("-S"),
                          uri.port >= 0 ? host + QLatin1Char(',') + QString::number(uri.port) : host};
        if (!uri.user.isEmpty())
            call.arguments << QStringLiteral("-U") << uri.user;
        if (!uri.database.isEmpty())
            call.arguments << QStringLiteral("-d") << uri.database;
        call.arguments << QStringLiteral("-Q") << sql;
        if (!uri.password.isEmpty())
            call.environment << qMakePair(QStringLiteral("SQLCMDPASSWORD"), uri.password);
    } else if (kind == QLatin1StringView("oracle")) {
        // "/nolog" and a CONNECT line on standard input keep the password off the command line.
        if (request.connection.contains(QLatin1Char('\n')) || request.connection.contains(QLatin1Char('\r')))
            throw BadConnection("an oracle connection is one line");
        QString statement = sql;
        while (!statement.isEmpty() && statement.back().isSpace())
            statement.chop(1);
        if (!statement.endsWith(QLatin1Char(';')))
            statement += QLatin1Char(';');
        else
            statement = sql;
        call.program = QStringLiteral("sqlplus");
        call.arguments = {QStringLiteral("-S"), QStringLiteral("/nolog")};
        call.input = (QStringLiteral("CONNECT ") + request.connection
                      + QStringLiteral("\nSET PAGESIZE 200\nSET LINESIZE 200\n") + statement
                      + QStringLiteral("\nEXIT\n"))
                         .toUtf8();
    } else {
        return std::nullopt;
    }
    return call;
}

QString mongoEval(const Json &mongo, const QString &sql)
{
    if (!mongo.is_object())
        return sql.isEmpty() ? QStringLiteral("db.getCollectionNames()") : sql;
    QString database = QStringLiteral("db");
    if (!executor::textArg(mongo, "database", QString()).isEmpty())
        database = QStringLiteral("db.getSiblingDB(") + jsonText(mongo.at("database")) + QLatin1Char(')');
    const QString collection = database + QStringLiteral(".getCollection(") + memberJson(mongo, "collection", "\"\"")
                               + QLatin1Char(')');
    const QString filter = memberJson(mongo, "filter", "{}");
    const qint64 limit = executor::intArg(mongo, "limit", 50);
    const QString operation = executor::textArg(mongo, "operation", QStringLiteral("find"));
    QString expression;
    if (operation == QLatin1StringView("aggregate"))
        expression = collection + QStringLiteral(".aggregate(") + memberJson(mongo, "pipeline", "[]")
                     + QStringLiteral(").toArray()");
    else if (operation == QLatin1StringView("count") || operation == QLatin1StringView("countDocuments"))
        expression = collection + QStringLiteral(".countDocuments(") + filter + QLatin1Char(')');
    else if (operation == QLatin1StringView("listCollections"))
        expression = database + QStringLiteral(".getCollectionNames()");
    else if (operation == QLatin1StringView("insertOne"))
        expression = collection + QStringLiteral(".insertOne(") + memberJson(mongo, "document", "{}")
                     + QLatin1Char(')');
    else if (operation == QLatin1StringView("insertMany"))
        expression = collection + QStringLiteral(".insertMany(") + memberJson(mongo, "documents", "[]")
                     + QLatin1Char(')');
    else if (operation == QLatin1StringView("updateOne") || operation == QLatin1StringView("updateMany"))
        expression = collection + QLatin1Char('.') + operation + QLatin1Char('(') + filter + QStringLiteral(", ")
                     + memberJson(mongo, "update", "{}") + QLatin1Char(')');
    else if (operation == QLatin1StringView("deleteOne") || operation == QLatin1StringView("deleteMany"))
        expression = collection + QLatin1Char('.') + operation + QLatin1Char('(') + filter + QLatin1Char(')');
    else
        expression = collection + QStringLiteral(".find(") + filter + QStringLiteral(").limit(")
                     + QString::number(limit) + QStringLiteral(").toArray()");
    return QStringLiteral("const _r = ") + expression + QStringLiteral("; print(typeof _r === ")
           + jsonText(Json("object")) + QStringLiteral(" ? JSON.stringify(_r, null, 0) : _r)");
}

} // namespace db_query

namespace {

// The client's output as the agent sees it: standard output, then standard error, cut at the cap.
QString composeOutput(const proc::RunOutcome &outcome)
{
    QString output = outcome.out.head();
    const QString &err = outcome.err.head();
    if (!err.isEmpty()) {
        if (!output.isEmpty())
            output += QLatin1Char('\n');
        output += err;
    }
    if (outcome.out.truncated() || outcome.err.truncated())
        return text::headUnits(output, executor::cap::db) + executor::truncatedMarker;
    return executor::headWithMarker(output, executor::cap::db);
}

// The text, then the line, on a line of its own.
QString withLine(const QString &text, const QString &line)
{
    if (text.isEmpty() || text.endsWith(QLatin1Char('\n')))
        return text + line;
    return text + QLatin1Char('\n') + line;
}

} // namespace

QCoro::Task<ToolExecResult> LocalToolExecutor::dbQuery(Json args)
{
    const db_query::Request request = db_query::readRequest(args);
    if (const std::optional<QString> refused = db_query::refusal(request))
        co_return executor::failure(*refused);

    // Made before the command line, which names it; removed when the call ends.
    std::unique_ptr<QTemporaryFile> script;
    if (request.kind == QLatin1StringView("mongodb") || request.kind == QLatin1StringView("mongo")) {
        script = std::make_unique<QTemporaryFile>(
            QDir(QDir::tempPath()).filePath(QStringLiteral("bx-mongo-XXXXXX.js")));
        if (!script->open())
            throw std::runtime_error(("cannot create a private script file: " + script->errorString()).toStdString());
        script->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    std::optional<db_query::ClientCall> call;
    try {
        const QString sqlitePath = request.kind == QLatin1StringView("sqlite") ? resolve(request.connection)
                                                                               : QString();
        call = db_query::buildCall(request, sqlitePath, script ? script->fileName() : QString());
    } catch (const std::exception &e) {
        co_return executor::failure(QStringLiteral("could not parse the connection string: ")
                                    + QString::fromStdString(e.what()));
    }
    if (!call)
        co_return executor::failure(
            QStringLiteral("unsupported db kind \"%1\" (use postgres|mysql|mssql|oracle|sqlite|mongodb)")
                .arg(request.kind));
    if (script) {
        const QByteArray content = call->privateScript.value_or(QByteArray());
        if (script->write(content) != content.size() || !script->flush())
            throw std::runtime_error(("cannot write the private script file: " + script->errorString()).toStdString());
        script->close();
    }

    proc::RunRequest run;
    // Looked up on PATH only, never in the workspace the client runs in.
    run.program = QStandardPaths::findExecutable(call->program);
    const QString launchFailure = QStringLiteral("could not launch \"%1\" \u2014 the %2 command-line client is not "
                                                 "installed or not on PATH. Install it, or use the VS Code extension "
                                                 "which connects to %2 natively. (%3)");
    if (run.program.isEmpty())
        co_return executor::failure(
            launchFailure.arg(call->program, request.kind, QStringLiteral("not found on PATH")));
    run.arguments = call->arguments;
    run.workingDirectory = normalize(QString());
    if (!call->environment.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const auto &entry : call->environment)
            environment.insert(entry.first, entry.second);
        run.environment = environment;
    }
    run.input = call->input;
    // No controlling terminal: a client that wants a password it was not given (psql, sqlplus)
    // fails at once instead of being stopped by the terminal until its limit.
    run.detachTerminal = true;
    run.outDecoding = proc::Decoding::Lenient;
    run.errDecoding = proc::Decoding::Lenient;
    run.budgetMs = db_query::clientLimitSeconds * m_processes.secondMs;
    run.interruptGraceMs = m_processes.dbCancelGraceMs;
    // The run's stop cancels the statement on the server the way the limit does.
    run.cancel = m_processes.stop;
    run.interruptOnCancel = true;
    // One unit past the cap tells a cut output from one that just fits.
    run.headUnits = executor::cap::db + 1;
    run.tailUnits = 0;
    auto running = proc::run(std::move(run));
    const proc::RunOutcome outcome = co_await std::move(running);

    if (!outcome.started())
        co_return executor::failure(launchFailure.arg(call->program, request.kind, outcome.startError));
    const int exitCode = outcome.ending == proc::Ending::Exited ? outcome.exitCode : -1;
    QString output = composeOutput(outcome);
    // After the cut, so that the cap never takes it away.
    if (const qsizetype replaced = outcome.outInvalidBytes + outcome.errInvalidBytes; replaced > 0)
        output = withLine(output, db_query::replacedNote(replaced));
    if (outcome.ending == proc::Ending::Budget || outcome.ending == proc::Ending::Cancelled) {
        const bool cancelled = db_query::cancelConfirmed(request.kind, outcome);
        const QString note = outcome.ending == proc::Ending::Budget ? db_query::limitNote(request.kind, cancelled)
                                                                    : db_query::stopNote(request.kind, cancelled);
        if (text::trimmed(output).isEmpty())
            co_return ToolExecResult{note, false};
        co_return ToolExecResult{withLine(output, note), false};
    }
    if (text::trimmed(output).isEmpty())
        output = exitCode != 0 ? QStringLiteral("the %1 client exited %2").arg(request.kind, QString::number(exitCode))
                               : QStringLiteral("(ok \u2014 no rows returned)");
    co_return ToolExecResult{output, exitCode == 0};
}
