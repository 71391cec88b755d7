#include "services/executor/sql_tokenizer.h"

#include <QChar>
#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace sql_tokenizer {

namespace {

bool isAsciiBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')
           || c == QLatin1Char('\f') || c == QLatin1Char('\v');
}

// The servers fold only ASCII letters; a folded non-ASCII letter could pass for a built-in name.
QString asciiLower(QString text)
{
    for (QChar &c : text) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + 32);
    }
    return text;
}

bool isWordChar(QChar c)
{
    return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('$') || c.unicode() >= 0x80;
}

bool isWordStart(QChar c, Dialect dialect)
{
    return c.isLetter() || c == QLatin1Char('_') || c.unicode() >= 0x80
           || (dialect == Dialect::Mysql && c == QLatin1Char('$'));
}

// What one step made of the text at the current position: not its kind of text (the next step
// looks), read (on to the next position), or refused (the whole text cannot be read safely).
enum class Step { NotHere, Read, Refused };

Step readIf(bool ok)
{
    return ok ? Step::Read : Step::Refused;
}

// One pass over the text, each kind of text read by a step of its own, tried in a fixed order.
class Tokenizer {
public:
    Tokenizer(Dialect dialect, const QString &sql, const Reading &reading)
        : m_dialect(dialect), m_sql(sql), m_reading(reading), m_n(sql.size())
    {
    }

    std::optional<QList<Token>> run();

private:
    using StepFn = Step (Tokenizer::*)(QChar c, QChar next);

    QChar at(qsizetype k) const { return k < m_n ? m_sql.at(k) : QChar(); }
    void push(Type type, QString text);
    // The piece from the current position up to `end`, as one token.
    void pushUpTo(Type type, qsizetype end);
    qsizetype wordEnd(qsizetype from) const;
    bool quoted(QChar close, bool escapes, bool doubled, QString *value);

    Step sqlplusCommand(QChar c, QChar next);
    Step lineComment(QChar c, QChar next);
    Step blockComment(QChar c, QChar next);
    Step versionedComment();
    Step versionedCommentEnd(QChar c, QChar next);
    Step backslash(QChar c, QChar next);
    Step stringLiteral(QChar c, QChar next);
    Step quotedName(QChar c, QChar next);
    Step dollar(QChar c, QChar next);
    Step dollarQuoted();
    Step variable(QChar c, QChar next);
    Step sqlcmdCommand(QChar c, QChar next);
    Step sqliteParam(QChar c, QChar next);
    Step number(QChar c, QChar next);
    Step word(QChar c, QChar next);
    Step prefixedString(const QString &prefix);
    Step punctuation(QChar c, QChar next);
    Step pgOperator();

    const Dialect m_dialect;
    const QString &m_sql;
    const Reading &m_reading;
    const qsizetype m_n;
    qsizetype m_i = 0;
    bool m_lineStart = true;
    bool m_inRunComment = false;
    QList<Token> m_out;
};

void Tokenizer::push(Type type, QString text)
{
    m_out.append(Token{type, std::move(text), m_lineStart});
    m_lineStart = false;
}

void Tokenizer::pushUpTo(Type type, qsizetype end)
{
    push(type, m_sql.mid(m_i, end - m_i));
    m_i = end;
}

qsizetype Tokenizer::wordEnd(qsizetype from) const
{
    while (from < m_n && isWordChar(m_sql.at(from)))
        ++from;
    return from;
}

// A quoted text from the opening quote at the current position to `close`; a doubled close stands
// for one.
bool Tokenizer::quoted(QChar close, bool escapes, bool doubled, QString *value)
{
    ++m_i;
    while (m_i < m_n) {
        const QChar c = m_sql.at(m_i);
        if (escapes && c == QLatin1Char('\\')) {
            if (m_i + 1 >= m_n)
                return false;
            *value += m_sql.at(m_i + 1);
            m_i += 2;
            continue;
        }
        if (c == close) {
            if (doubled && at(m_i + 1) == close) {
                *value += close;
                m_i += 2;
                continue;
            }
            ++m_i;
            return true;
        }
        *value += c;
        ++m_i;
    }
    return false;
}

std::optional<QList<Token>> Tokenizer::run()
{
    static constexpr StepFn steps[] = {
        &Tokenizer::sqlplusCommand, &Tokenizer::lineComment,
        &Tokenizer::blockComment,   &Tokenizer::versionedCommentEnd,
        &Tokenizer::backslash,      &Tokenizer::stringLiteral,
        &Tokenizer::quotedName,     &Tokenizer::dollar,
        &Tokenizer::variable,       &Tokenizer::sqlcmdCommand,
        &Tokenizer::sqliteParam,    &Tokenizer::number,
        &Tokenizer::word,           &Tokenizer::punctuation,
    };
    while (m_i < m_n) {
        const QChar c = m_sql.at(m_i);
        const QChar next = at(m_i + 1);
        if (c == QLatin1Char('\n')) {
            m_lineStart = true;
            ++m_i;
            continue;
        }
        if (isAsciiBlank(c)) {
            ++m_i;
            continue;
        }
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return std::nullopt;
        Step step = Step::NotHere;
        for (const StepFn fn : steps) {
            step = (this->*fn)(c, next);
            if (step != Step::NotHere)
                break;
        }
        if (step == Step::Refused)
            return std::nullopt;
    }
    if (m_inRunComment)
        return std::nullopt;
    return m_out;
}

// sqlplus runs a line that starts with "#" as its own command at once, and ends the statement at a
// line holding only "." and reads what follows as commands (HOST ...).
Step Tokenizer::sqlplusCommand(QChar c, QChar next)
{
    if (m_dialect != Dialect::Oracle || !m_lineStart)
        return Step::NotHere;
    if (c == QLatin1Char('#'))
        return Step::Refused;
    if (c == QLatin1Char('.') && !next.isDigit()) {
        qsizetype k = m_i + 1;
        while (k < m_n && m_sql.at(k) != QLatin1Char('\n') && isAsciiBlank(m_sql.at(k)))
            ++k;
        if (k >= m_n || m_sql.at(k) == QLatin1Char('\n'))
            return Step::Refused;
    }
    return Step::NotHere;
}

// Line comments. MySQL starts one only when a blank or a control character follows.
Step Tokenizer::lineComment(QChar c, QChar next)
{
    const bool hashComment = m_dialect == Dialect::Mysql && c == QLatin1Char('#');
    bool dashComment = c == QLatin1Char('-') && next == QLatin1Char('-');
    if (dashComment && m_dialect == Dialect::Mysql)
        dashComment = m_i + 2 >= m_n || isAsciiBlank(at(m_i + 2)) || at(m_i + 2).unicode() < 0x20;
    if (!hashComment && !dashComment)
        return Step::NotHere;
    if (m_inRunComment)
        return Step::Refused; // would swallow the end of the comment MySQL runs
    while (m_i < m_n && m_sql.at(m_i) != QLatin1Char('\n'))
        ++m_i;
    return Step::Read;
}

Step Tokenizer::blockComment(QChar c, QChar next)
{
    if (c != QLatin1Char('/') || next != QLatin1Char('*'))
        return Step::NotHere;
    if (m_inRunComment)
        return Step::Refused; // MySQL ends both at the first "*/"
    if (const Step versioned = versionedComment(); versioned != Step::NotHere)
        return versioned;
    // PostgreSQL and SQL Server nest comments; the others end at the first "*/".
    const bool nests = m_dialect == Dialect::Postgres || m_dialect == Dialect::Mssql;
    int depth = 1;
    m_i += 2;
    while (m_i < m_n && depth > 0) {
        if (m_sql.at(m_i) == QLatin1Char('*') && at(m_i + 1) == QLatin1Char('/')) {
            --depth;
            m_i += 2;
        } else if (nests && m_sql.at(m_i) == QLatin1Char('/') && at(m_i + 1) == QLatin1Char('*')) {
            ++depth;
            m_i += 2;
        } else {
            if (m_sql.at(m_i) == QLatin1Char('\n'))
                m_lineStart = true;
            ++m_i;
        }
    }
    return readIf(depth == 0);
}

// MySQL's "/*!" and MariaDB's "/*M!", with an optional version of five or six digits: the body is
// code, read on as such until the comment's end.
Step Tokenizer::versionedComment()
{
    if (m_dialect != Dialect::Mysql)
        return Step::NotHere;
    const bool bang = at(m_i + 2) == QLatin1Char('!');
    const bool mariadb = at(m_i + 2).toLower() == QLatin1Char('m') && at(m_i + 3) == QLatin1Char('!');
    if (!(bang || mariadb) || !m_reading.runComments)
        return Step::NotHere;
    m_i += bang ? 3 : 4;
    qsizetype digits = 0;
    while (m_i < m_n && m_sql.at(m_i).isDigit()) {
        ++m_i;
        ++digits;
    }
    if (digits != 0 && digits != 5 && digits != 6)
        return Step::Refused;
    m_inRunComment = true;
    return Step::Read;
}

Step Tokenizer::versionedCommentEnd(QChar c, QChar next)
{
    if (!m_inRunComment || c != QLatin1Char('*') || next != QLatin1Char('/'))
        return Step::NotHere;
    m_inRunComment = false;
    m_i += 2;
    return Step::Read;
}

Step Tokenizer::backslash(QChar c, QChar)
{
    return c == QLatin1Char('\\') ? Step::Refused : Step::NotHere;
}

Step Tokenizer::stringLiteral(QChar c, QChar)
{
    if (c != QLatin1Char('\''))
        return Step::NotHere;
    const bool escapes = (m_dialect == Dialect::Postgres || m_dialect == Dialect::Mysql)
                         && m_reading.singleQuoteEscapes;
    QString value;
    if (!quoted(c, escapes, true, &value))
        return Step::Refused;
    push(Type::String, value);
    return Step::Read;
}

// "name", MySQL's and sqlite's `name`, SQL Server's and sqlite's [name].
Step Tokenizer::quotedName(QChar c, QChar)
{
    bool escapes = false;
    bool doubled = true;
    QChar close = c;
    if (c == QLatin1Char('"')) {
        escapes = m_dialect == Dialect::Mysql && m_reading.doubleQuoteEscapes;
    } else if (c == QLatin1Char('`')) {
        if (m_dialect != Dialect::Mysql && m_dialect != Dialect::Sqlite)
            return Step::Refused;
    } else if (c == QLatin1Char('[') && (m_dialect == Dialect::Mssql || m_dialect == Dialect::Sqlite)) {
        close = QLatin1Char(']');
        doubled = m_dialect == Dialect::Mssql;
    } else {
        return Step::NotHere;
    }
    QString value;
    if (!quoted(close, escapes, doubled, &value))
        return Step::Refused;
    push(Type::Quoted, value);
    return Step::Read;
}

// PostgreSQL's $1 and $tag$...$tag$, sqlcmd's $(name), sqlite's $name.
Step Tokenizer::dollar(QChar c, QChar next)
{
    if (c != QLatin1Char('$'))
        return Step::NotHere;
    if (m_dialect == Dialect::Postgres) {
        if (next.isDigit()) {
            qsizetype k = m_i + 1;
            while (k < m_n && m_sql.at(k).isDigit())
                ++k;
            pushUpTo(Type::Param, k);
            return Step::Read;
        }
        return dollarQuoted();
    }
    if (m_dialect == Dialect::Mssql && next == QLatin1Char('('))
        return Step::Refused; // a variable of sqlcmd, replaced before the server reads the text
    if (m_dialect == Dialect::Sqlite && isWordChar(next)) {
        pushUpTo(Type::Param, wordEnd(m_i + 1));
        return Step::Read;
    }
    return Step::NotHere;
}

// $tag$ ... $tag$, the tag empty or a name.
Step Tokenizer::dollarQuoted()
{
    qsizetype k = m_i + 1;
    while (k < m_n
           && (m_sql.at(k).isLetter() || m_sql.at(k) == QLatin1Char('_') || m_sql.at(k).unicode() >= 0x80
               || (k > m_i + 1 && m_sql.at(k).isDigit())))
        ++k;
    if (at(k) != QLatin1Char('$'))
        return Step::Refused;
    const QString tag = m_sql.mid(m_i, k - m_i + 1);
    const qsizetype end = m_sql.indexOf(tag, k + 1);
    if (end < 0)
        return Step::Refused;
    push(Type::String, m_sql.mid(k + 1, end - k - 1));
    m_i = end + tag.size();
    return Step::Read;
}

// @name and @@name of MySQL and SQL Server; MySQL's may be quoted.
Step Tokenizer::variable(QChar c, QChar)
{
    if (c != QLatin1Char('@') || (m_dialect != Dialect::Mysql && m_dialect != Dialect::Mssql))
        return Step::NotHere;
    qsizetype k = m_i + 1;
    if (at(k) == QLatin1Char('@'))
        ++k;
    QString name;
    const QChar q = at(k);
    if (m_dialect == Dialect::Mysql && (q == QLatin1Char('\'') || q == QLatin1Char('"') || q == QLatin1Char('`'))) {
        m_i = k;
        const bool escapes = q == QLatin1Char('\'')  ? m_reading.singleQuoteEscapes
                             : q == QLatin1Char('"') ? m_reading.doubleQuoteEscapes
                                                     : false;
        if (!quoted(q, escapes, true, &name))
            return Step::Refused;
    } else {
        while (k < m_n && isWordChar(m_sql.at(k)))
            name += m_sql.at(k++);
        name = asciiLower(name);
        m_i = k;
    }
    push(Type::Variable, name);
    return Step::Read;
}

Step Tokenizer::sqlcmdCommand(QChar c, QChar)
{
    if ((c == QLatin1Char(':') || c == QLatin1Char('!')) && m_dialect == Dialect::Mssql && m_lineStart)
        return Step::Refused; // sqlcmd's own commands (":r", ":!!", "!!")
    return Step::NotHere;
}

Step Tokenizer::sqliteParam(QChar c, QChar next)
{
    if ((c != QLatin1Char(':') && c != QLatin1Char('@')) || m_dialect != Dialect::Sqlite || !isWordChar(next))
        return Step::NotHere;
    pushUpTo(Type::Param, wordEnd(m_i + 1));
    return Step::Read;
}

// A number, or in MySQL a name that starts with digits: read as one piece.
Step Tokenizer::number(QChar c, QChar next)
{
    if (!c.isDigit() && !(c == QLatin1Char('.') && next.isDigit()))
        return Step::NotHere;
    qsizetype k = m_i;
    while (k < m_n && (isWordChar(m_sql.at(k)) || m_sql.at(k) == QLatin1Char('.')))
        ++k;
    pushUpTo(Type::Number, k);
    return Step::Read;
}

Step Tokenizer::word(QChar c, QChar)
{
    if (!isWordStart(c, m_dialect))
        return Step::NotHere;
    const qsizetype k = wordEnd(m_i);
    const QString lowered = asciiLower(m_sql.mid(m_i, k - m_i));
    m_i = k;
    if (at(m_i) == QLatin1Char('\'')) {
        if (const Step string = prefixedString(lowered); string != Step::NotHere)
            return string;
    }
    push(Type::Word, lowered);
    return Step::Read;
}

// E'...' always takes backslash escapes; Oracle's q'[...]' ends at its own bracket.
Step Tokenizer::prefixedString(const QString &prefix)
{
    if (m_dialect == Dialect::Postgres && prefix == QLatin1StringView("e")) {
        QString value;
        if (!quoted(QLatin1Char('\''), true, true, &value))
            return Step::Refused;
        push(Type::String, value);
        return Step::Read;
    }
    if (m_dialect == Dialect::Oracle && (prefix == QLatin1StringView("q") || prefix == QLatin1StringView("nq"))) {
        const QChar open = at(m_i + 1);
        const qsizetype pair = QStringView(u"[{<(").indexOf(open);
        const QChar close = pair >= 0 ? QStringView(u"]}>)").at(pair) : open;
        const qsizetype end = open.isNull() ? -1 : m_sql.indexOf(QString(close) + QLatin1Char('\''), m_i + 2);
        if (end < 0)
            return Step::Refused;
        push(Type::String, m_sql.mid(m_i + 2, end - m_i - 2));
        m_i = end + 2;
        return Step::Read;
    }
    return Step::NotHere;
}

Step Tokenizer::punctuation(QChar c, QChar)
{
    if (c == QLatin1Char(';'))
        push(Type::Semicolon, QStringLiteral(";"));
    else if (m_dialect == Dialect::Postgres && isPgOperatorChar(c))
        return pgOperator();
    else
        push(Type::Punct, QString(c));
    ++m_i;
    return Step::Read;
}

// PostgreSQL reads a run of operator characters as one operator, which a user may have made: the
// run ends before "--" or "/*", and loses a trailing "+" or "-" unless it holds a character that
// only operators use (so "=-1" is "=" and then "-1", as the server reads it).
Step Tokenizer::pgOperator()
{
    qsizetype end = m_i;
    while (end < m_n && isPgOperatorChar(m_sql.at(end))) {
        const QChar c = m_sql.at(end);
        const QChar next = at(end + 1);
        if ((c == QLatin1Char('-') && next == QLatin1Char('-')) || (c == QLatin1Char('/') && next == QLatin1Char('*')))
            break;
        ++end;
    }
    if (end == m_i)
        end = m_i + 1;
    const qsizetype runEnd = end;
    if (end - m_i > 1 && (at(end - 1) == QLatin1Char('+') || at(end - 1) == QLatin1Char('-'))) {
        bool special = false;
        for (qsizetype k = m_i; k < end - 1; ++k)
            special = special || QStringView(u"~!@#^&|`?%").contains(m_sql.at(k));
        if (!special) {
            while (end - m_i > 1 && (at(end - 1) == QLatin1Char('+') || at(end - 1) == QLatin1Char('-')))
                --end;
        }
    }
    pushUpTo(Type::Punct, end);
    // What was cut off is signs only, which the server reads one by one; reading them here keeps a
    // long run of them from being read again and again.
    while (m_i < runEnd)
        pushUpTo(Type::Punct, m_i + 1);
    return Step::Read;
}

} // namespace

bool isPgOperatorChar(QChar c)
{
    return QStringView(u"~!@#^&|`?+-*/%<>=").contains(c);
}

std::optional<QList<Token>> tokenize(Dialect dialect, const QString &sql, const Reading &reading)
{
    return Tokenizer(dialect, sql, reading).run();
}

} // namespace sql_tokenizer
