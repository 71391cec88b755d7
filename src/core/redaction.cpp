#include "core/redaction.h"

#include <QByteArray>
#include <QChar>
#include <QLatin1String>
#include <QRegularExpression>
#include <QRegularExpressionMatch>
#include <QRegularExpressionMatchIterator>
#include <QStringList>
#include <QStringView>

#include <algorithm>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace redaction {

namespace {

const QString kRedacted = QStringLiteral("«redacted»");
// How far a list or an object given for a secret is read for its values; past that, the rules for
// single values take over, so that an unclosed bracket costs one bounded read.
constexpr qsizetype kNestedMax = 65'536;

// A rule replaces every match of its pattern: by its replacement text (where \N stands for a
// group), or, when it has one, by what its builder makes of the match. A builder that returns
// the match's own text leaves it alone.
struct Rule {
    QRegularExpression re;
    QString replacement;
    std::function<QString(const QRegularExpressionMatch &)> build = {};
};

QString applyRule(const Rule &rule, const QString &text)
{
    if (!rule.build) {
        QString out = text;
        out.replace(rule.re, rule.replacement);
        return out;
    }
    QString out;
    qsizetype done = 0;
    bool matched = false;
    QRegularExpressionMatchIterator it = rule.re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        matched = true;
        out += QStringView(text).mid(done, m.capturedStart() - done);
        out += rule.build(m);
        done = m.capturedEnd();
    }
    if (!matched)
        return text;
    out += QStringView(text).mid(done);
    return out;
}

// A key name as a pattern that also matches it with any letter written as a JSON escape
// ("\u0070assword"); "_" and "-" stand for themselves.
QString escapable(QStringView word)
{
    QString out;
    for (const QChar c : word) {
        if (c.isLetter()) {
            out += QStringLiteral("(?:%1|\\\\u00%2|\\\\u00%3)")
                       .arg(c)
                       .arg(uint(c.toLower().unicode()), 2, 16, QLatin1Char('0'))
                       .arg(uint(c.toUpper().unicode()), 2, 16, QLatin1Char('0'));
        } else {
            out += QRegularExpression::escape(QString(c));
        }
    }
    return out;
}

// A key whose name ends in a name a secret goes by: "password", "DB_PASSWORD", "client_secret",
// "x-auth-token", "SECRET_KEY", "AccountKey", "private_key_id", "_authToken", docker's "auth".
// After the name only a word saying which part of the secret it is may follow (key, id), so
// "password_hint", "max_tokens", "tokenizer", "token_type" and "DB_PASSWORD_FILE" are no secrets.
// Short names count only as whole words of the key ("db_pass", "dbPass", "x-auth", not "bypass",
// "oauth" or "author"). With escapes, letters may be written as JSON escapes. The key starts
// where a run of key characters starts, so that a long run is tried once, not from every letter.
QString secretKey(bool escapes, bool anchored = true)
{
    const auto w = [escapes](const char *word) {
        const QString s = QString::fromLatin1(word);
        return escapes ? escapable(s) : s;
    };
    const QString sep = QStringLiteral("[_.\\-]?");
    const QString wordStart = QStringLiteral("(?:(?<![A-Za-z0-9])|(?-i:(?<=[a-z])(?=[A-Z])))");
    const QStringList names = {
        w("passphrase"),
        w("password"),
        w("passwd"),
        w("secret"),
        w("token"),
        w("cookie"),
        w("credential") + QStringLiteral("s?"),
        w("api") + sep + w("key"),
        w("access") + sep + w("key"),
        w("account") + sep + w("key"),
        w("private") + sep + w("key"),
        wordStart + w("auth"),
        wordStart + w("pass"),
        wordStart + w("pwd"),
        // An environment name in capitals may glue its "PASS" to the word before it (SSHPASS,
        // SMTPPASS, DBPASSWD); in lower case that is an ordinary word ("bypass", "compass")
        QStringLiteral("(?-i:(?<=[A-Z0-9])PASS(?:WD)?)"),
        // The key of a certificate pair, base64 encoded (client-key-data, tlsKeyData); the
        // certificates beside it are public and stay
        wordStart + w("key") + sep + w("data"),
    };
    const QString prefix = escapes ? QStringLiteral(R"((?:[A-Za-z0-9_.\-]|\\u00[0-9A-Fa-f]{2})*)")
                                   : QStringLiteral(R"([A-Za-z0-9_.\-]*)");
    const QString suffix = QStringLiteral("(?:%1(?:%2(?:%1%3)?|%3))?").arg(sep, w("key"), w("id"));
    return QStringLiteral(R"(%1%2(?:%3)%4(?![A-Za-z0-9_.\-]))")
        .arg(anchored ? QStringLiteral(R"((?<![A-Za-z0-9_.\-]))") : QString(), prefix, names.join(QLatin1Char('|')),
             suffix);
}

// A value that names where the secret comes from instead of holding it: ${DB_PASSWORD},
// $DB_PASSWORD, %DB_PASSWORD%, a template's {{ .Values.password }} and a CI expression's
// ${{ secrets.DB_PASSWORD }}. A lower-case $name stays a value ("$ecret" may be a password); a
// default inside the braces (${PW:-x}) may be one too.
bool reference(QStringView v)
{
    static const QRegularExpression re(QStringLiteral(
        R"re(\A(?:\$\{[A-Za-z_][A-Za-z0-9_.]*+\}|\$[A-Z_][A-Z0-9_]*+|%[A-Za-z_][A-Za-z0-9_]*+%|\$?\{\{[ \t]*+[A-Za-z_.$][A-Za-z0-9_.$ |()"'\-]{0,200}+\}\})\z)re"));
    return re.match(v).hasMatch();
}

// Values that hold no secret and say something worth keeping: nothing, null, a yes or a no, a
// reference to where the secret is kept. A working folder (PWD=/srv/app, OLDPWD=~) is not a
// password either.
bool plainValue(QStringView key, QStringView value, bool quoted)
{
    const QStringView v = value.trimmed();
    if (v.isEmpty() || reference(v))
        return true;
    if (!quoted) {
        for (const char *literal : {"null", "nil", "none", "undefined", "true", "false", "yes", "no", "~"}) {
            if (v.compare(QLatin1String(literal), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    if (key.endsWith(QLatin1String("pwd"), Qt::CaseInsensitive) && (v.startsWith(u'/') || v.startsWith(u'~')))
        return true;
    return false;
}

// A key body that looks random: a digit or a capital somewhere, or one unbroken run. Class names
// and identifiers that share a vendor prefix ("sk-spinner-wave-animation", "npm_config_cache")
// are lowercase words joined by hyphens or underscores.
bool looksRandom(QStringView body)
{
    bool joined = false;
    for (const QChar c : body) {
        if (c.isDigit() || c.isUpper())
            return true;
        if (c == u'-' || c == u'_')
            joined = true;
    }
    return !joined;
}

// A value that is code rather than a literal: a call (generateToken(), os.Getenv("X"),
// await vault.read(...)) or a member of the objects programs read their settings from
// (process.env.DB_PASSWORD, self.password, cfg.Token, $_ENV['X']). A literal in a program is quoted.
bool codeValue(QStringView v)
{
    static const QRegularExpression re(QStringLiteral(
        R"(\A(?:(?:await|new|yield|async|lambda|function)\z|(?:(?:await|new)[ \t]++)?(?:[A-Za-z_$][A-Za-z0-9_$]*+(?:(?:\.|::|->)[A-Za-z_$][A-Za-z0-9_$]*+)*+[ \t]*+\(|\$?(?:this|self|process|os|env|config|cfg|conf|settings|options|opts|args|params|props|req|request|ctx|context|secrets|vars|values|window|app|System|Environment|ENV|_ENV|_SERVER|Deno|import\.meta)(?:\.|->|::|\[))))"));
    return re.match(v).hasMatch();
}

// Type names as annotations write them (TypeScript, Python, Kotlin, Swift, Rust): a member or a
// parameter declared with a type holds no value yet. A built-in type may end its line; a type of
// the program's own (PascalCase) counts only where code punctuation follows it, so that a
// capitalised word in a settings file is still a value.
const char *const kBuiltinTypes =
    "string|number|boolean|bigint|symbol|any|unknown|never|void|object|undefined|null|str|int|float|bool|bytes|"
    "String|Int|Integer|Long|Boolean|Bool|Char|Byte|ByteArray|CharArray|Double|Float|Optional|Option|List|Array|"
    "ReadonlyArray|Record|Promise|Map|Set|Dict|Tuple|Union|Any|SecretStr|SecretBytes|Vec|Box|Uint8Array|Buffer|"
    "char|u8";

// The type patterns, defined once at the end of a rule that calls them: bxb a built-in name, bxab
// one type of built-in names (a reference mark, arguments, array brackets, an optional mark),
// bxao the same with the program's own names too. Their groups come after the rule's own.
QString typeDefinitions()
{
    const QString atom = QStringLiteral(
        R"((?:&(?:'[a-z]\w*+[ \t]++)?(?:mut[ \t]++)?)?%1(?![A-Za-z0-9_.\-])(?:<[^<>\r\n]{0,200}+>++|\[[^\[\]\r\n]{0,200}+\])?(?:\[\])*+[?!]?)");
    return QStringLiteral("(?(DEFINE)(?<bxb>(?-i:(?:%1)))(?<bxab>(?-i:%2))(?<bxao>(?-i:%3)))")
        .arg(QString::fromLatin1(kBuiltinTypes), atom.arg(QStringLiteral("(?&bxb)")),
             atom.arg(QStringLiteral("(?:(?&bxb)|[A-Z][a-z]++(?:[A-Z][a-z]++)*+)")));
}

// A union of types of the given kind (bxab or bxao).
QString typeUnion(const char *atom)
{
    return QStringLiteral("(?&%1)(?:[ \\t]*+[|&][ \\t]*+(?&%1))*+").arg(QString::fromLatin1(atom));
}

// A type annotation after a key's colon, followed by what may follow one.
QString typeAnnotation()
{
    return QStringLiteral(R"((?:%1[ \t]*+(?:[;,)}=]|//|\r?\n|\z)|%2(?:[ \t]*+[;,)=]|(?<=\?)[ \t]*+(?:\r?\n|\z))))")
        .arg(typeUnion("bxab"), typeUnion("bxao"));
}

// A value given to a short flag that looks like a token rather than a name, a port or a path:
// one run of letters and digits, both, at least twelve long (vendor prefixes and separators
// around it are fine).
bool tokenLike(QStringView v)
{
    qsizetype run = 0;
    bool letter = false;
    bool digit = false;
    for (const QChar c : v) {
        if (c.isLetterOrNumber()) {
            ++run;
            letter = letter || c.isLetter();
            digit = digit || c.isDigit();
            if (run >= 12 && letter && digit)
                return true;
        } else {
            run = 0;
            letter = digit = false;
        }
    }
    return false;
}

// One scalar of a list or an object given for a secret: a quoted text keeps its quotes, a number
// becomes a text so that the document still parses, nothing, null, a yes or a no stay.
QString redactedScalar(QStringView key, QStringView scalar)
{
    const QChar first = scalar.isEmpty() ? QChar() : scalar[0];
    if (first == u'"' || first == u'\'') {
        const bool closed = scalar.size() > 1 && scalar.back() == first;
        const QStringView inner = scalar.mid(1, scalar.size() - (closed ? 2 : 1));
        return plainValue(key, inner, true) ? scalar.toString() : first + kRedacted + first;
    }
    if (plainValue(key, scalar, false))
        return scalar.toString();
    static const QRegularExpression number(QStringLiteral(R"(\A-?\d[0-9.eE+\-]*\z)"));
    return number.match(scalar).hasMatch() ? u'"' + kRedacted + u'"' : kRedacted;
}

// Writes the list or object that opens at `from` to `out` with every scalar in it redacted and its
// keys, brackets, commas and colons kept; a bracket inside a quoted text does not count. Returns
// where it stopped: past the matching bracket, or at the bound.
qsizetype redactNested(QStringView text, qsizetype from, QStringView key, QString &out)
{
    const qsizetype bound = std::min(text.size(), from + kNestedMax);
    QString open; // the brackets not closed yet
    bool expectKey = false;
    qsizetype i = from;
    while (i < bound) {
        const QChar c = text[i];
        if (c == u'{' || c == u'[') {
            open += c;
            expectKey = c == u'{';
            out += c;
            ++i;
            continue;
        }
        if (c == u'}' || c == u']') {
            open.chop(1);
            out += c;
            ++i;
            if (open.isEmpty())
                return i;
            expectKey = false;
            continue;
        }
        if (c == u',' || c == u':' || c.isSpace()) {
            if (c == u',')
                expectKey = open.back() == u'{';
            else if (c == u':')
                expectKey = false;
            out += c;
            ++i;
            continue;
        }
        const bool inObject = open.back() == u'{';
        qsizetype end = i + 1;
        if (c == u'"' || c == u'\'') {
            while (end < bound && text[end] != c)
                end += text[end] == u'\\' ? 2 : 1;
            end = std::min(end + 1, bound);
        } else {
            // A bare value runs to the next comma or bracket (a colon may be part of it); a bare
            // key ends at its colon
            while (end < bound && !QStringView(u",{}[]\r\n").contains(text[end])
                   && !(expectKey && inObject && text[end] == u':'))
                ++end;
            while (end > i + 1 && text[end - 1].isSpace())
                --end;
        }
        const QStringView scalar = text.mid(i, end - i);
        qsizetype next = end;
        while (next < bound && (text[next] == u' ' || text[next] == u'\t'))
            ++next;
        if (expectKey && inObject && next < bound && text[next] == u':')
            out += scalar;
        else
            out += redactedScalar(key, scalar);
        i = end;
    }
    return i;
}

// A secret given as a list or an object (JSON, YAML's flow style, a Python repr) loses every value
// inside it: the names inside are seldom secret names themselves, and a list has none.
QString redactNestedValues(const QString &text)
{
    static const QRegularExpression re(
        QStringLiteral(R"((["']?)(%1)["']?[ \t]*(?:(?<!:):(?!:)|=>?(?!=))[ \t]*(?=[\[{]))").arg(secretKey(true)),
        QRegularExpression::CaseInsensitiveOption);
    if (!re.isValid())
        throw std::runtime_error("invalid pattern");
    QString out;
    qsizetype done = 0;
    for (;;) {
        const QRegularExpressionMatch m = re.match(text, done);
        if (!m.hasMatch())
            break;
        out += QStringView(text).mid(done, m.capturedEnd() - done);
        done = redactNested(text, m.capturedEnd(), m.capturedView(2), out);
    }
    if (done == 0)
        return text;
    out += QStringView(text).mid(done);
    return out;
}

// The lines indented below a secret's key that has no value on its own line (a YAML list or
// mapping): the item dashes and the keys stay, every value goes.
QString redactIndentedLines(QStringView key, QStringView block)
{
    static const QRegularExpression itemKey(QStringLiteral(R"(\A(["']?)[A-Za-z0-9_.\-]+\1[ \t]*:(?=[ \t]|\z))"));
    QString out;
    bool first = true;
    for (QStringView line : block.split(u'\n')) {
        if (!first)
            out += u'\n';
        first = false;
        const bool cr = line.endsWith(u'\r');
        if (cr)
            line.chop(1);
        qsizetype at = 0;
        while (at < line.size() && (line[at] == u' ' || line[at] == u'\t'))
            ++at;
        while (at < line.size() && line[at] == u'-' && (at + 1 == line.size() || line[at + 1] == u' ')) {
            ++at;
            while (at < line.size() && (line[at] == u' ' || line[at] == u'\t'))
                ++at;
        }
        const QRegularExpressionMatch k = itemKey.match(line.mid(at));
        if (k.hasMatch()) {
            at += k.capturedLength(0);
            while (at < line.size() && (line[at] == u' ' || line[at] == u'\t'))
                ++at;
        }
        out += line.first(at);
        QStringView value = line.mid(at);
        qsizetype trail = value.size();
        while (trail > 0 && value[trail - 1].isSpace())
            --trail;
        value = value.first(trail);
        if (value.isEmpty() || value.startsWith(u'#') || value.startsWith(u'|') || value.startsWith(u'>'))
            out += value;
        else if (value.size() > 1 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
            out += plainValue(key, value.mid(1, value.size() - 2), true) ? value.toString()
                                                                         : value[0] + kRedacted + value[0];
        else
            out += plainValue(key, value, false) ? value.toString() : kRedacted;
        out += line.mid(at + trail);
        if (cr)
            out += u'\r';
    }
    return out;
}

// A bare value assigned with ":=". Go's is code (token := generateToken(), password :=
// os.Getenv("X"), token := tok); a makefile's names are capitals and its values text
// (PASSWORD := x). A raw string in backquotes is a literal in both.
QString redactColonEquals(const QRegularExpressionMatch &m, const QString &head)
{
    const QStringView key = m.capturedView(2);
    const QStringView bare = m.capturedView(8);
    if (bare.startsWith(u'`')) {
        const qsizetype close = bare.indexOf(u'`', 1);
        if (close < 0)
            return head + u'`' + kRedacted;
        return plainValue(key, bare.mid(1, close - 1), true) ? m.captured(0)
                                                             : head + u'`' + kRedacted + bare.mid(close).toString();
    }
    const bool makeVariable = std::none_of(key.begin(), key.end(), [](QChar c) { return c.isLower(); });
    if (!makeVariable || bare.startsWith(u'$') || codeValue(bare) || plainValue(key, bare, false))
        return m.captured(0);
    return head + kRedacted;
}

// "key: value" and "key=value" in all their quotings. The groups: 1 a quote before the key, 2 the
// key, 3 a quote closing the key, 4 the separator, 5 a double-quoted value, 6 a single-quoted one,
// 7 a value whose quote never closes on its line, 8 a bare value.
QString redactAssignment(const QRegularExpressionMatch &m, bool colon)
{
    const QString key = m.captured(2);
    const QString head = m.captured(1) + m.captured(2) + m.captured(3) + m.captured(4);
    if (colon && m.hasCaptured(9)) {
        // a literal after a type annotation: 9 the type and "=", 10 the quote, 11 the text
        if (plainValue(key, m.capturedView(11), true))
            return m.captured(0);
        return head + m.captured(9) + m.captured(10) + kRedacted + m.captured(10);
    }
    if (colon && m.capturedView(4).trimmed().endsWith(u'=') && m.hasCaptured(8))
        return redactColonEquals(m, head);
    // A text that ends at the colon ("Password: " as a prompt) closes its quote: no value follows
    if (colon && m.capturedLength(1) > 0 && m.capturedLength(3) == 0
        && m.capturedView(0).mid(m.capturedEnd(4) - m.capturedStart(0)).startsWith(m.capturedView(1)))
        return m.captured(0);
    if (m.hasCaptured(5))
        return plainValue(key, m.capturedView(5), true) ? m.captured(0) : head + u'"' + kRedacted + u'"';
    if (m.hasCaptured(6))
        return plainValue(key, m.capturedView(6), true) ? m.captured(0) : head + u'\'' + kRedacted + u'\'';
    if (m.hasCaptured(7))
        return head + m.captured(7).left(1) + kRedacted;
    const QStringView bare = m.capturedView(8);
    // An earlier rule redacted the secret already, and knew better where it ends
    if (bare.startsWith(kRedacted))
        return m.captured(0);
    // A nested object or list had its values redacted already, and keeps its shape
    if (bare.startsWith(u'{') || bare.startsWith(u'['))
        return m.captured(0);
    // Code that computes the secret, or names where it is kept, holds none
    if (codeValue(bare))
        return m.captured(0);
    if (!colon) {
        // A type alias (type Token = string)
        static const QRegularExpression typeName(
            QStringLiteral("\\A(?:%1)\\z").arg(QString::fromLatin1(kBuiltinTypes)));
        if (typeName.match(bare).hasMatch())
            return m.captured(0);
        return plainValue(key, bare, false) ? m.captured(0) : head + kRedacted;
    }
    // A YAML block scalar's lines were redacted already
    if (bare.startsWith(u'|') || bare.startsWith(u'>'))
        return m.captured(0);
    const QStringView openQuote = m.capturedView(1);
    qsizetype end = bare.size();
    bool scalarOnly = false;
    if (m.capturedLength(3) > 0) {
        // A quoted key (JSON, a Python repr) is followed by one scalar; what comes after it stays,
        // and a number becomes a text so that the document still parses.
        end = 0;
        while (end < bare.size() && !bare[end].isSpace() && !QStringView(u",}]\"'").contains(bare[end]))
            ++end;
        // YAML may quote a key and leave a value of several words bare: all of them go
        const QStringView rest = bare.mid(end).trimmed();
        scalarOnly = rest.isEmpty() || QStringView(u",}]").contains(rest[0]);
        if (!scalarOnly)
            end = bare.size();
    } else if (!openQuote.isEmpty()) {
        // A header inside a quoted argument (curl -H "X-Api-Key: x") ends where the argument does.
        end = bare.indexOf(openQuote[0]);
        if (end < 0)
            end = bare.size();
    } else if (m.capturedView(4).endsWith(u':')) {
        // "password:x" with no blank after the colon is one word (openssl's "pass:x"), not a line
        end = 0;
        while (end < bare.size() && !bare[end].isSpace())
            ++end;
    }
    const QStringView scalar = bare.first(end);
    if (plainValue(key, scalar, false))
        return m.captured(0);
    const QString redacted = scalarOnly ? u'"' + kRedacted + u'"' : kRedacted;
    return head + redacted + bare.mid(end).toString();
}

// A password flag of a command-line client: the clients that take it, the flag, and how its
// value follows it. "-p" is a password only to these; elsewhere it is a port or a parent folder.
struct ClientFlag {
    const char *clients;
    const char *flag;
    bool spaced; // "-p secret" as well as "-psecret"
};

const ClientFlag kClientFlags[] = {
    // "mysql -p db" asks for the password and opens db: only the attached form holds one
    {"mysql|mysqldump|mysqladmin|mysqlcheck|mysqlimport|mysqlshow|mysqlpump|mysqlbinlog|mariadb(?:-dump|-admin)?", "-p",
     false},
    {"sshpass", "-p", true},
    {"(?:docker|podman|nerdctl|buildah|skopeo|helm|oras)(?:[ \\t]+registry)?[ \\t]+login", "-p", true},
    {"redis-cli|valkey-cli", "-a", true},
    {"mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|mongostat|mongotop", "-p", true},
    {"sqlcmd|bcp", "-P", true},
    {"ldapsearch|ldapmodify|ldapadd|ldapdelete|ldapwhoami|ldappasswd|ldapcompare|ldapmodrdn", "-w", true},
};

// A value in a command line: quoted whole, or one word that is not the next flag, a pipe or a
// redirection.
const QString kArgValue = QStringLiteral(R"((?:"[^"\r\n]*+"|'[^'\r\n]*+'|(?![-<>|&;`])[^\s"'`]++))");

// The texts the rules are built from: the names of secret keys in their three forms, an assigned
// value, and the leading fields of a pgpass line.
struct RuleParts {
    QString key;
    QString escapedKey;
    QString flagKey;
    QString value;
    QString pgFields;
};

RuleParts ruleParts()
{
    RuleParts parts;
    parts.key = secretKey(false);
    parts.escapedKey = secretKey(true);
    parts.flagKey = secretKey(false, false);
    // Key=value and key: value, the value in double or single quotes (with backslash escapes), in
    // a quote that never closes on its line, or bare
    parts.value = QStringLiteral(R"re((?:"((?:[^"\\\r\n]|\\.)*+)"|'((?:[^'\\\r\n]|\\.)*+)'|(["'][^\r\n]*+)|(%1)))re");
    // One field of a pgpass line, where "\:" is a colon of the field
    const QString pgField = QStringLiteral(R"((?:\\.|[^:\\\s"'])+)");
    parts.pgFields = QStringLiteral(R"((?!\d+:)%1:(?:\d+|\*):%1:%1:)").arg(pgField);
    return parts;
}

// Private key blocks, and addresses that carry a credential in their user part or their path.
std::vector<Rule> keyBlocksAndAddresses()
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    return {
        // Private key blocks (PEM, OpenSSH, PGP), also one cut off before its end line
        {RE(QStringLiteral(
             R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----[\s\S]*?(?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))")),
         kRedacted},
        // URL credentials; the password runs to the last "@" before a blank, as it may hold an
        // "@", a "/" or a "#"; "host:8080/x@y" is a port and a path, not a password. A scheme
        // starts where a run of its characters starts, and the stretches between two "@" are
        // bounded, so that a long line of addresses is read once, not once for each of them.
        {RE(QStringLiteral(
             R"(((?<![a-zA-Z0-9+.\-])[a-zA-Z][a-zA-Z0-9+.\-]*://)[^/\s:@]*:(?!\d+(?:[/?#]|\s|\z))(?:[^\s@]{0,512}+@)++)")),
         QStringLiteral("\\1«redacted»@")},
        // PuTTY key files: the private lines and the MAC that checks them (a passphrase can be
        // tried against it); the public lines stay. The lines run as far as they are base64.
        {RE(QStringLiteral(
             R"((\bPrivate-Lines:[ \t]*+\d++[ \t]*+\r?\n)[A-Za-z0-9+/=]++(?![^\r\n])(?:\r?\n[A-Za-z0-9+/=]++(?![^\r\n]))*+)")),
         QStringLiteral("\\1«redacted»")},
        {RE(QStringLiteral(R"((\bPrivate-(?:MAC|Hash):[ \t]*+)[0-9A-Fa-f]++)")), QStringLiteral("\\1«redacted»")},
        // user/password@ after a scheme of two parts or more (jdbc:oracle:thin:scott/tiger@db);
        // a single "pkg:npm/name@1.0" is a package and its version. The scheme starts where a run
        // of its characters and colons starts, so a long run is read once.
        {RE(QStringLiteral(
             R"(((?<![A-Za-z0-9+.\-:])[A-Za-z][A-Za-z0-9+.\-]*+:(?:[A-Za-z][A-Za-z0-9+.\-]*+:)++)[^/\s:@"'<>]++/[^/\s@"'<>]{1,256}+@)")),
         QStringLiteral("\\1«redacted»@")},
        // Webhook addresses, whose path is their secret (chat services, CI hooks): a "hooks."
        // host or a "webhooks"/"hooks" folder, followed by a path with a digit in it that is
        // long enough to be a key rather than a documentation page
        {RE(QStringLiteral(
                R"((\bhttps?://(?:hooks\.[A-Za-z0-9.\-]+(?::\d+)?/|[A-Za-z0-9.\-]+(?::\d+)?/(?:[^\s/?#"'<>]{1,200}+/){0,12}?(?:webhooks?|webhookb2|hooks)/))([^\s?#"'<>]+))"),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) {
             const QStringView path = m.capturedView(2);
             const bool keyLike = path.size() >= 16
                                  && std::any_of(path.begin(), path.end(), [](QChar c) { return c.isDigit(); });
             return keyLike ? m.captured(1) + kRedacted : m.captured(0);
         }},
    };
}

// Credentials in headers: bearer tokens, and Authorization of any scheme.
std::vector<Rule> headers()
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    return {
        // Bearer tokens
        {RE(QStringLiteral(R"((Bearer\s+)[A-Za-z0-9._~+/\-]{8,}=*)"), nocase), QStringLiteral("\\1«redacted»")},
        // Authorization headers of any scheme (Basic, Token, Bot, SSWS, Digest, AWS4-HMAC-SHA256
        // ...), also written as a JSON member; the scheme word stays, its credentials go, all
        // of them when they are a list of name=value parameters
        {RE(QStringLiteral(
                R"((Authorization["']?[ \t]*[:=][ \t]*["']?)(?:([A-Za-z][A-Za-z0-9_\-]*)([ \t]+))?(?:[A-Za-z0-9_\-]+=(?:"[^"\r\n]*+"|[^\s"',]*+)(?:[ \t]*,[ \t]*[A-Za-z0-9_\-]+=(?:"[^"\r\n]*+"|[^\s"',]*+))*+|[^\s"',;]+))"),
            nocase),
         QStringLiteral("\\1\\2\\3«redacted»")},
    };
}

// Tokens known by their shape alone, wherever they stand.
std::vector<Rule> tokenShapes()
{
    using RE = QRegularExpression;
    return {
        // Bare JSON web tokens (the client's own session token among them)
        {RE(QStringLiteral(R"(\beyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)")), kRedacted},
        // Vendor API keys and tokens by their prefix: AI providers, code hosts, chat, payments,
        // package registries, secret stores, model hubs; the part after the prefix must look
        // random, so class names and identifiers with the same prefix stay
        {RE(QStringLiteral(
             R"(\b(?|(?:sk-|gh[opusr]_|github_pat_|xox[baprs]-|xapp-|glpat-|npm_|(?:sk|rk)_(?:live|test)_|whsec_|hv[sbr]\.)([A-Za-z0-9_\-]{10,}+)|hf_([A-Za-z0-9]{30,}+)|pypi-(AgE[A-Za-z0-9_\-]{50,}+)))")),
         {},
         [](const QRegularExpressionMatch &m) { return looksRandom(m.capturedView(1)) ? kRedacted : m.captured(0); }},
        {RE(QStringLiteral(
             R"(\bAIza[0-9A-Za-z_\-]{30,}|\bya29\.[0-9A-Za-z_\-]{10,}|\bSG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,})")),
         kRedacted},
        // A mail service's API keys
        {RE(QStringLiteral(R"(\bkey-(?=[A-Za-z]*+[0-9])[0-9A-Za-z]{32}(?![A-Za-z0-9_\-]))")), kRedacted},
        // A private key in base64, as a kubeconfig or a Kubernetes secret holds it: the encoding
        // of "-----BEGIN " whose first line says PRIVATE KEY; certificates stay
        {RE(QStringLiteral(R"((?<![A-Za-z0-9+/])LS0tLS1CRUdJTi[A-Za-z0-9+/]*+=*+)")),
         {},
         [](const QRegularExpressionMatch &m) {
             const QStringView head = m.capturedView(0).first(std::min<qsizetype>(m.capturedLength(0), 96) / 4 * 4);
             const QByteArray text = QByteArray::fromBase64(head.toLatin1());
             const qsizetype line = text.indexOf('\n');
             return text.first(line < 0 ? text.size() : line).contains("PRIVATE KEY") ? kRedacted : m.captured(0);
         }},
        // Cloud access key ids
        {RE(QStringLiteral(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)")), kRedacted},
        // Chat bot tokens: a bot number, a colon and the key ("bot123456789:AAH...")
        {RE(QStringLiteral(R"((?<!\d)\d{8,10}:AA[A-Za-z0-9_\-]{30,}+)")), kRedacted},
    };
}

// What sudo echoes, and secrets in query strings.
std::vector<Rule> echoesAndQueries()
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    return {
        // What sudo echoes after its prompt
        {RE(QStringLiteral(R"((\[sudo\] password for [^:\r\n]*:[ \t]*)[^\r\n]+)"), nocase),
         QStringLiteral("\\1«redacted»")},
        // Secrets in query strings
        {RE(QStringLiteral(
                R"(([?&](?:api[_-]?key|[a-z_]*token|secret|client[_-]?secret|password|passwd|passphrase|pass|pwd|x-amz-signature|x-amz-credential|sig)=)[^&\s]+)"),
            nocase),
         QStringLiteral("\\1«redacted»")},
    };
}

// An element whose attributes name a secret setting and hold its value: <add key="Password"
// value="x"/>, <param name='apiToken' value='x'>, <input type="password" value="x">,
// <meta name="csrf-token" content="x">, in any order and either quote. Where no attribute holds
// the value, the element's text does (<entry key="db.password">x</entry>, and .NET's
// <setting name="ApiKey"><value>x</value></setting>).
QString redactSecretElement(const QRegularExpressionMatch &m)
{
    static const QRegularExpression attribute(
        QStringLiteral(R"re(([A-Za-z_:][A-Za-z0-9_:.\-]*+)(\s*+=\s*+)(?:"([^"]*+)"|'([^']*+)'))re"));
    static const QRegularExpression secretName(QStringLiteral("(?:%1)\\z").arg(secretKey(false, false)),
                                               QRegularExpression::CaseInsensitiveOption);
    struct Attribute {
        QString name;
        qsizetype start, length; // of the value, inside the quotes
    };
    const QStringView attributes = m.capturedView(2);
    std::vector<Attribute> list;
    QString named; // the secret's name
    bool namedByKey = false;
    for (auto it = attribute.globalMatch(attributes); it.hasNext();) {
        const QRegularExpressionMatch a = it.next();
        const int g = a.hasCaptured(3) ? 3 : 4;
        const QString name = a.captured(1).toLower();
        list.push_back({name, a.capturedStart(g), a.capturedLength(g)});
        static const QStringList naming = {QStringLiteral("key"),      QStringLiteral("name"),
                                           QStringLiteral("id"),       QStringLiteral("type"),
                                           QStringLiteral("property"), QStringLiteral("param"),
                                           QStringLiteral("setting"),  QStringLiteral("variable")};
        if (named.isEmpty() && naming.contains(name) && a.capturedLength(g) <= 200
            && secretName.match(a.capturedView(g)).hasMatch()) {
            named = a.captured(g);
            // an id or a type names the field of a form, whose text is its label
            namedByKey = name != QLatin1String("id") && name != QLatin1String("type");
        }
    }
    // An element named for the secret itself (<password value="x"/>)
    if (named.isEmpty() && m.capturedLength(1) <= 200 && secretName.match(m.capturedView(1)).hasMatch())
        named = m.captured(1);
    if (named.isEmpty())
        return m.captured(0);
    for (const Attribute &a : list) {
        if (a.name != QLatin1String("value") && a.name != QLatin1String("val") && a.name != QLatin1String("content"))
            continue;
        if (plainValue(named, attributes.mid(a.start, a.length), true))
            return m.captured(0);
        const qsizetype at = m.capturedStart(2) - m.capturedStart(0) + a.start;
        return m.captured(0).replace(at, a.length, kRedacted);
    }
    // No value attribute: the text of the element, when it has one
    if (!namedByKey || m.hasCaptured(3) || !m.hasCaptured(5) || plainValue(named, m.capturedView(5), true))
        return m.captured(0);
    return m.captured(0).first(m.capturedStart(5) - m.capturedStart(0)) + kRedacted;
}

// Secrets as members and elements of JSON, XML and YAML documents.
std::vector<Rule> structuredSecrets(const RuleParts &parts)
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    const RE::PatternOptions lines = RE::MultilineOption;
    const QString &key = parts.key;
    const QString &escapedKey = parts.escapedKey;
    return {
        // Secrets as JSON members ("password": "x", "client_secret": "x", "\u0070assword": "x",
        // "token": 123); a number becomes a text, so the document still parses; "" stays
        {RE(QStringLiteral(R"re(("(%1)"\s*:\s*)(?:"((?:[^"\\]++|\\.)*+)"|(-?\d[0-9.eE+\-]*+)))re").arg(escapedKey),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) {
             if (m.hasCaptured(3) && plainValue(m.capturedView(2), m.capturedView(3), true))
                 return m.captured(0);
             return m.captured(1) + u'"' + kRedacted + u'"';
         }},
        // The same inside a JSON text that is itself a string: \"password\":\"x\" (there \\ is a
        // backslash and \\\" a quote of the inner value)
        {RE(QStringLiteral(R"re((\\"%1\\"\s*:\s*)(?:\\"(?:\\\\\\"|\\\\|(?!\\")[^\r\n])*+\\"|-?\d[0-9.eE+\-]*+))re")
                .arg(escapedKey),
            nocase),
         QStringLiteral("\\1\\\"«redacted»\\\"")},
        // Secrets as XML elements: <password>x</password>, <ApiKey>x</ApiKey>
        {RE(QStringLiteral(R"((<(%1)(?:\s[^<>]*)?>)([^<]+)(</\2\s*>))").arg(key), nocase),
         {},
         [](const QRegularExpressionMatch &m) {
             if (m.capturedView(3).trimmed().isEmpty())
                 return m.captured(0);
             return m.captured(1) + kRedacted + m.captured(4);
         }},
        // Secrets named by one attribute and held by another, or by the element's text. An
        // attribute value stops at "<", so a tag left open is read up to the next one only.
        {RE(QStringLiteral(
             R"re(<([A-Za-z][A-Za-z0-9_:.\-]*+)((?:\s++[A-Za-z_:][A-Za-z0-9_:.\-]*+\s*+=\s*+(?:"[^"<]*+"|'[^'<]*+'))++)\s*+(/)?>(?:(\s*+<value>)?([^<]++)(?=</))?)re")),
         {},
         redactSecretElement},
        // A literal given with the secret's name as the first argument of a call or assigned to it
        // as an index: define('DB_PASSWORD', 'x'), os.environ.setdefault("SECRET_KEY", "x"),
        // $cfg['db_password'] = 'x', ENV["API_TOKEN"] = "x"; a variable or a call stays
        {RE(QStringLiteral(
                R"re(([(\[][ \t]*+(["'])(%1)\2[ \t]*+(?:,|\][ \t]*+=(?![=>~]))[ \t]*+)(["'])((?:(?!\4)[^\\\r\n]|\\.)*+)\4)re")
                .arg(key),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) {
             if (plainValue(m.capturedView(3), m.capturedView(5), true))
                 return m.captured(0);
             return m.captured(1) + m.captured(4) + kRedacted + m.captured(4);
         }},
        // YAML block scalars ("password: |" and the more indented lines below it): the lines go,
        // the key line stays
        {RE(QStringLiteral(
                R"(^([ \t]*)((?:-[ \t]+)?(["']?)%1\3[ \t]*:[ \t]*[|>][\-+0-9]*[ \t]*(?:#[^\r\n]*)?)((?:\r?\n(?:[ \t]*\r?\n)*+\1[ \t]+\S[^\r\n]*)++))")
                .arg(key),
            nocase | lines),
         {},
         [](const QRegularExpressionMatch &m) {
             // indented as the first line below that is not blank
             const QStringView block = m.capturedView(4);
             qsizetype from = 0;
             qsizetype to = 0;
             for (qsizetype i = 0; i < block.size(); ++i) {
                 if (block[i] == u'\n')
                     from = i + 1;
                 else if (block[i] != u' ' && block[i] != u'\t' && block[i] != u'\r') {
                     to = i;
                     break;
                 }
             }
             return m.captured(1) + m.captured(2) + u'\n' + block.mid(from, to - from).toString() + kRedacted;
         }},
        // A secret's key alone on its line, and a YAML list or mapping indented below it
        {RE(QStringLiteral(
                R"(^([ \t]*)((?:-[ \t]+)?(["']?)(%1)\3[ \t]*:[ \t]*(?:#[^\r\n]*)?)((?:\r?\n(?:[ \t]*\r?\n)*+\1[ \t]+\S[^\r\n]*)++))")
                .arg(key),
            nocase | lines),
         {},
         [](const QRegularExpressionMatch &m) {
             return m.captured(1) + m.captured(2) + redactIndentedLines(m.capturedView(4), m.capturedView(5));
         }},
    };
}

// Lines of the credential files: pgpass and netrc.
std::vector<Rule> credentialFiles(const RuleParts &parts)
{
    using RE = QRegularExpression;
    const RE::PatternOptions lines = RE::MultilineOption;
    const QString &pgFields = parts.pgFields;
    return {
        // pgpass lines (host:port:database:user:password), alone on their line or quoted whole
        {RE(QStringLiteral(R"(^([ \t]*%1)[^\r\n]+)").arg(pgFields), lines), QStringLiteral("\\1«redacted»")},
        {RE(QStringLiteral(R"(((?<=["'])%1)[^\s"']+(?=["']))").arg(pgFields)), QStringLiteral("\\1«redacted»")},
        // and inside a line, after a blank, an "=", a ">" or an opening bracket (echo a:5432:b:c:d
        // >> ~/.pgpass); the password runs to the next blank. An IPv6 address has the same shape
        // and stays.
        {RE(QStringLiteral(R"(((?<=[\s=>(\[,])%1)(?:\\.|[^\s"'\\])++)").arg(pgFields)),
         {},
         [](const QRegularExpressionMatch &m) {
             const QStringView all = m.capturedView(0);
             const bool address = std::all_of(all.begin(), all.end(), [](QChar c) {
                 return c == u':' || c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f');
             });
             return address ? m.captured(0) : m.captured(1) + kRedacted;
         }},
        // netrc entries: "machine host login me password x" on one line, or a line of its own
        // holding "password x" (after "login me", perhaps)
        {RE(QStringLiteral(
             R"((\b(?:machine[ \t]+\S+|default)(?:[ \t]+(?:login|account)[ \t]+\S+)+[ \t]+password[ \t]+)\S+)")),
         QStringLiteral("\\1«redacted»")},
        {RE(QStringLiteral(R"((^[ \t]*(?:(?:login|account)[ \t]+\S+[ \t]+)*password[ \t]+)\S+(?=[ \t\r]*$))"), lines),
         QStringLiteral("\\1«redacted»")},
    };
}

// Secrets after a colon or an equals sign.
std::vector<Rule> assignments(const RuleParts &parts)
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    const QString &key = parts.key;
    const QString &value = parts.value;
    // A literal after a type annotation: the type, then the literal's quote (group 10), its text
    // and the same quote
    const QString typed =
        QStringLiteral(R"re((%1[ \t]*=(?!=)[ \t]*)(["'`])((?:(?!\10)[^\\\r\n]|\\.)*+)\10)re").arg(typeUnion("bxao"));
    return {
        // Secrets after a colon: YAML, headers (X-Api-Key:, Cookie:), Python dict reprs; a quoted
        // value is redacted whole, a bare one to the end of its line ("Token::parse" is C++). A
        // type annotation declares a member or a parameter and stays, unless a literal is
        // assigned after it (password: str = "x"). ":=" assigns in Go, Pascal and makefiles.
        {RE(QStringLiteral(R"((["']?)(%1)(["']?)([ \t]*(?<!:):(?!:)=?[ \t]*)(?:(?!%3)%2|%4)%5)")
                .arg(key, value.arg(QStringLiteral(R"(\S[^\r\n]*+)")), typeAnnotation(), typed, typeDefinitions()),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) { return redactAssignment(m, true); }},
        // Secrets as key=value text (environment dumps, INI and .env files, connection strings,
        // --password=x); a quoted value is redacted whole, spaces and all
        {RE(QStringLiteral(R"((["']?)(%1)(["']?)([ \t]*=>?(?!=)[ \t]*)%2)")
                .arg(key, value.arg(QStringLiteral(R"([^\s"'&,;]++)"))),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) { return redactAssignment(m, false); }},
    };
}

// Secrets given to a command as a flag's value, and curl's user:password.
std::vector<Rule> secretFlags(const RuleParts &parts)
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    const QString &flagKey = parts.flagKey;
    return {
        // Secret flags followed by their value: --password x, --api-key x, -passin pass:x,
        // keytool's -storepass x; a flag that names a file, a prompt or a stream stays
        // (--password-file, --password-stdin, --no-password, --ask-pass, --with-token)
        {RE(QStringLiteral(
                R"(((?<!\S)--?(?!no-|ask-|with-|use-)(?:%1|(?:(?:src|dest)?(?:store|key))?pass|pass(?:in|out))[ \t]+)(%2))")
                .arg(flagKey, kArgValue),
            nocase),
         {},
         [](const QRegularExpressionMatch &m) {
             const QStringView v = m.capturedView(2);
             for (const char *reference : {"env:", "file:", "fd:"}) {
                 if (v.startsWith(QLatin1String(reference)))
                     return m.captured(0);
             }
             if (v == QLatin1String("stdin"))
                 return m.captured(0);
             const QString quote = v.startsWith(u'"') || v.startsWith(u'\'') ? v.first(1).toString() : QString();
             const QString kept = v.mid(quote.size()).startsWith(QLatin1String("pass:")) ? QStringLiteral("pass:")
                                                                                         : QString();
             return m.captured(1) + quote + kept + kRedacted + quote;
         }},
        // A token given to a short password flag of any program (twine -p pypi-..., vsce -p
        // <PAT>): the value must look like a token, so that ports (-p 8080, -p 8080:80), paths
        // (mkdir -p a/b), names (cargo -p my-crate) and short words stay
        {RE(QStringLiteral(R"(((?<!\S)-[pP](?:[ \t]++|=)?(["']?))([A-Za-z0-9_.\-]{16,}+=*+)(?=\2(?:\s|\z|[;&|)])))")),
         {},
         [](const QRegularExpressionMatch &m) {
             return tokenLike(m.capturedView(3)) ? m.captured(1) + kRedacted : m.captured(0);
         }},
        // The user/password of the database tools that take it as one argument (sqlplus
        // scott/tiger@db, expdp userid=system/x, rman target sys/x@db), and of their CONNECT
        // command, which names a database after it ("connect TCP/IP" is prose)
        {RE(QStringLiteral(
                R"(((?<![\w.\-])(?:sqlplus|sqlldr|expdp|impdp|exp|imp|rman|dgmgrl)(?![\w\-])(?:[ \t]++-[A-Za-z]++)*+[ \t]++(?:userid=|(?:target|auxiliary|catalog)[ \t=]++)?["']?)[^/\s@"']++/[^/\s@"']++)"),
            nocase),
         QStringLiteral("\\1«redacted»")},
        {RE(QStringLiteral(R"(((?<![\w.\-])conn(?:ect)?[ \t]++)[^/\s@"']++/[^/\s@"']++(?=@))"), nocase),
         QStringLiteral("\\1«redacted»")},
        // curl's user:password
        {RE(QStringLiteral(
             R"(((?<![\w.\-])curl(?![\w\-])[^\r\n;&|]{0,1000}?(?<!\S)(?:-[uU][ \t=]*|--(?:proxy-)?user(?:[ \t]+|=))(["'])?[^\s:"']*:)(?(2)[^"'\r\n]+|[^\s"']+))")),
         QStringLiteral("\\1«redacted»")},
    };
}

// Secrets after the password flag of each database and directory client.
std::vector<Rule> clientFlags()
{
    using RE = QRegularExpression;
    std::vector<Rule> r;
    for (const ClientFlag &c : kClientFlags) {
        const QString after = c.spaced ? QStringLiteral("(?:[ \\t]+|=)?") : QString();
        r.push_back({RE(QStringLiteral(R"(((?<![\w.\-])(?:%1)(?![\w\-])[^\r\n;&|]{0,400}?(?<!\S)%2%3)(?=\S)(%4))")
                            .arg(QString::fromLatin1(c.clients), QString::fromLatin1(c.flag), after, kArgValue)),
                     {},
                     [](const QRegularExpressionMatch &m) {
                         const QStringView v = m.capturedView(2);
                         const bool quoted = v.startsWith(u'"') || v.startsWith(u'\'');
                         const QString quote = v.first(1).toString();
                         return quoted ? m.captured(1) + quote + kRedacted + quote : m.captured(1) + kRedacted;
                     }});
    }
    return r;
}

// User names in the paths of home folders.
std::vector<Rule> userPaths()
{
    using RE = QRegularExpression;
    const RE::PatternOption nocase = RE::CaseInsensitiveOption;
    std::vector<Rule> r;
    // User names in home paths
    r.push_back({RE(QStringLiteral(R"((/home/|/Users/)[^/\\\s"',:;]+)")), QStringLiteral("\\1~")});
    // User names in Windows profile paths
    r.push_back(
        {RE(QStringLiteral(R"(([A-Za-z]:[\\/]{1,2}Users[\\/]{1,2})[^\\/\s"',:;]+)"), nocase), QStringLiteral("\\1~")});
    return r;
}

// In the order they are applied: a rule reads what the rules before it left.
const std::vector<Rule> &rules()
{
    static const std::vector<Rule> list = [] {
        const RuleParts parts = ruleParts();
        std::vector<Rule> r;
        const auto add = [&r](std::vector<Rule> group) {
            r.insert(r.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
        };
        add(keyBlocksAndAddresses());
        add(headers());
        add(tokenShapes());
        add(echoesAndQueries());
        add(structuredSecrets(parts));
        add(credentialFiles(parts));
        add(assignments(parts));
        add(secretFlags(parts));
        add(clientFlags());
        add(userPaths());
        return r;
    }();
    return list;
}

} // namespace

QString redactText(const QString &text)
{
    try {
        QString out = redactNestedValues(text);
        for (const Rule &rule : rules()) {
            if (!rule.re.isValid())
                return kRedacted;
            out = applyRule(rule, out);
        }
        return out;
    } catch (...) {
        return kRedacted;
    }
}

} // namespace redaction
