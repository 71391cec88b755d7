#include "chat/code_highlight.h"

#include <QSet>
#include <QStringList>
#include <QStringView>

#include <array>

namespace code_highlight {

namespace {

// ASCII word characters, as the grammar's \w and \b mean them.
bool isWord(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool isDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool isSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v';
}

const QSet<QStringView> &keywords()
{
    static const QStringList words =
        QStringLiteral(
            "def|class|return|if|elif|else|for|while|import|from|as|try|except|finally|with|await|async|function|"
            "const|let|var|new|this|self|None|True|False|null|true|false|undefined|in|is|not|and|or|lambda|yield|"
            "raise|throw|catch|switch|case|break|continue|export|default|typeof|instanceof|void|public|private|"
            "protected|static|type|interface|struct|func|package|nil|pass|global|nonlocal|del|match|enum|impl|fn|"
            "use|mut")
            .split(u'|');
    static const QSet<QStringView> set(words.cbegin(), words.cend());
    return set;
}

// Scans one text by hand with the grammar's semantics. A string or a block comment that never
// closes is remembered, so that later openers of the same kind fail at once instead of scanning
// to the end again (every later opener lies inside the same unclosed stretch).
class Scanner {
public:
    explicit Scanner(QStringView text) : m_s(text), m_n(int(text.size())) {}

    // The length of the token of the group that matches at i, or 0; group is set on a match.
    int matchAt(int i, Group &group)
    {
        if (int len = comment(i)) {
            group = Group::Comment;
            return len;
        }
        if (int len = string(i)) {
            group = Group::String;
            return len;
        }
        const bool wordStart = isWord(m_s[i]) && (i == 0 || !isWord(m_s[i - 1]));
        if (!wordStart)
            return 0;
        int end = i;
        while (end < m_n && isWord(m_s[end]))
            ++end;
        if (!isDigit(m_s[i]) && keywords().contains(m_s.mid(i, end - i))) {
            group = Group::Keyword;
            return end - i;
        }
        if (isDigit(m_s[i])) {
            // \d[\w.]* then a word boundary: trailing dots are given back.
            int e = i;
            while (e < m_n && (isWord(m_s[e]) || m_s[e] == u'.'))
                ++e;
            while (e > i + 1 && m_s[e - 1] == u'.')
                --e;
            group = Group::Number;
            return e - i;
        }
        int k = end;
        while (k < m_n && isSpace(m_s[k]))
            ++k;
        if (k < m_n && m_s[k] == u'(') {
            group = Group::Call;
            return end - i;
        }
        return 0;
    }

private:
    int comment(int i)
    {
        const QChar c = m_s[i];
        const bool slashSlash = c == u'/' && i + 1 < m_n && m_s[i + 1] == u'/';
        if (slashSlash || c == u'#') {
            int e = i;
            while (e < m_n && m_s[e] != u'\n')
                ++e;
            return e - i;
        }
        if (c == u'/' && i + 1 < m_n && m_s[i + 1] == u'*' && !m_blockUnclosed) {
            const qsizetype close = m_s.indexOf(u"*/", i + 2);
            if (close < 0) {
                m_blockUnclosed = true;
                return 0;
            }
            return int(close) + 2 - i;
        }
        return 0;
    }

    int string(int i)
    {
        const QChar q = m_s[i];
        int kind = q == u'"' ? 0 : q == u'\'' ? 1 : q == u'`' ? 2 : -1;
        if (kind < 0 || m_stringUnclosed[kind])
            return 0;
        for (int e = i + 1; e < m_n; ++e) {
            if (m_s[e] == u'\\') {
                ++e;
                continue;
            }
            if (m_s[e] == q)
                return e + 1 - i;
        }
        m_stringUnclosed[kind] = true;
        return 0;
    }

    QStringView m_s;
    int m_n;
    bool m_blockUnclosed = false;
    std::array<bool, 3> m_stringUnclosed{};
};

void append(QList<Span> &spans, int start, int length, Group group)
{
    if (length <= 0)
        return;
    if (group == Group::Plain && !spans.isEmpty() && spans.last().group == Group::Plain
        && spans.last().start + spans.last().length == start) {
        spans.last().length += length;
        return;
    }
    spans.append({start, length, group});
}

} // namespace

QList<Span> highlightSpans(const QString &code)
{
    QList<Span> spans;
    int limit = int(std::min<qsizetype>(code.size(), maxHighlighted));
    // Never cut between the halves of a surrogate pair.
    if (limit < code.size() && limit > 0 && code[limit - 1].isHighSurrogate())
        --limit;
    Scanner scanner(QStringView(code).left(limit));
    int plainStart = 0;
    int i = 0;
    while (i < limit) {
        Group group = Group::Plain;
        const int len = scanner.matchAt(i, group);
        if (len == 0) {
            ++i;
            continue;
        }
        append(spans, plainStart, i - plainStart, Group::Plain);
        append(spans, i, len, group);
        i += len;
        plainStart = i;
    }
    append(spans, plainStart, int(code.size()) - plainStart, Group::Plain);
    return spans;
}

} // namespace code_highlight
