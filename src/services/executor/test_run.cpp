/*
 * Reads the output of a test run for its closing counts in the formats of pytest, jest, ctest,
 * cargo test, go test and "# pass N" / "# fail N" lines, and picks a test command from the entries
 * in a project's root. Scan takes output chunk by chunk per stream, cuts it into lines capped at
 * 64 KiB, keeps the first and the unfinished last line apart and hands each finished line between
 * them to a Tally. Scan::counts then reads everything in stream order, joining the last unfinished
 * line of standard output to the first of standard error. A Tally keeps counts for each runner and
 * reports those of the runner whose line it matched last.
 */
#include "services/executor/test_run.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <stdexcept>

namespace test_run {

namespace {

// Longest piece of a line that is kept; the rest of a longer line is dropped.
constexpr qsizetype LineCap = 64 * 1024;

// pytest's closing line: "N word" items joined by ", ", the time, maybe its "=" rule around.
const QRegularExpression &pytestRe()
{
    // Matches for example "=== 3 passed, 1 failed in 0.12s ===" over the whole line, in any case,
    // with an optional duration such as "(0:00:01)" after the seconds.
    static const QRegularExpression re(
        QStringLiteral(R"(\A=*\s*(\d+ [a-z]+(?:, \d+ [a-z]+)*) in \d+(?:\.\d+)?s(?: \([0-9:.]+\))?\s*=*\s*\z)"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

const QRegularExpression &jestRe()
{
    // For example "Tests:       1 failed, 2 passed, 3 total"; the captured list keeps "total" for
    // the caller to drop.
    static const QRegularExpression re(QStringLiteral(R"(\A\s*Tests:\s+((?:\d+ [a-z]+, )*\d+ total)\s*\z)"));
    return re;
}

const QRegularExpression &nodeRe()
{
    static const QRegularExpression re(QStringLiteral(R"(\A# (pass|fail) (\d+)\s*\z)"));
    return re;
}

const QRegularExpression &ctestRe()
{
    // For example "90% tests passed, 1 tests failed out of 10".
    static const QRegularExpression re(QStringLiteral(R"(\A\d+% tests passed, (\d+) tests? failed out of (\d+)\s*\z)"));
    return re;
}

const QRegularExpression &cargoRe()
{
    // Anchored at the start only, so whatever follows "ignored;" on cargo's line is allowed.
    static const QRegularExpression re(
        QStringLiteral(R"(\Atest result: (?:ok|FAILED)\. (\d+) passed; (\d+) failed; (\d+) ignored;)"));
    return re;
}

const QRegularExpression &goRe()
{
    // One test's verdict line; go's lines are counted one by one, not read from a closing line.
    static const QRegularExpression re(QStringLiteral(R"(\A--- (PASS|FAIL|SKIP): )"));
    return re;
}

qint64 number(const QString &digits)
{
    bool ok = false;
    // The regexes capture digits only, so the conversion fails only when the count does not fit in
    // 64 bits.
    const qint64 count = digits.toLongLong(&ok);
    if (!ok)
        throw std::runtime_error("the test count " + digits.toStdString() + " is too large");
    return count;
}

// A word again keeps its first place and takes the later count, or adds to it.
void put(Counts &counts, const QString &word, qint64 count, bool add)
{
    // A linear search by word, so the order of first appearance is the order summaryLine prints.
    auto same = std::find_if(counts.begin(), counts.end(), [&](const auto &pair) { return pair.first == word; });
    if (same == counts.end()) {
        counts.append({word, count});
    } else if (!add) {
        same->second = count;
    } else if (qAddOverflow(same->second, count, &same->second)) {
        throw std::runtime_error("the test count is too large");
    }
}

// The words of pytest's line that are counted; the others (xfailed, warnings, ...) are left out.
Counts pytestCounts(const QString &items)
{
    static const QStringList known = {QStringLiteral("passed"),  QStringLiteral("failed"),
                                      QStringLiteral("error"),   QStringLiteral("skipped"),
                                      QStringLiteral("xfailed"), QStringLiteral("xpassed"),
                                      QStringLiteral("warning"), QStringLiteral("deselected"),
                                      QStringLiteral("rerun")};
    Counts counts;
    for (const QString &item : items.split(QStringLiteral(", "))) {
        const qsizetype blank = item.indexOf(QLatin1Char(' '));
        // The word after the first blank, its trailing "s" cut: "2 errors" gives "error", "passed"
        // is left as it is.
        QString word = item.mid(blank + 1).toLower();
        if (word.endsWith(QLatin1Char('s'))) // errors, warnings
            word.chop(1);
        // One unknown word rejects the whole line, and Tally::line then leaves its state as it
        // was.
        if (!known.contains(word))
            return {}; // not pytest's line after all
        if (word == QLatin1StringView("passed") || word == QLatin1StringView("failed")
            || word == QLatin1StringView("error") || word == QLatin1StringView("skipped"))
            put(counts, word, number(item.left(blank)), false);
    }
    return counts;
}

void appendCapped(QString &line, QStringView piece)
{
    // Once the line is full every later piece of it is dropped.
    if (line.size() < LineCap)
        line += piece.left(LineCap - line.size());
}

} // namespace

QString detectCommand(const QString &root)
{
    // Any entry of that name counts, file or folder; the first row that holds wins.
    static const std::pair<const char *, const char *> table[] = {
        {"package.json", "npm test --silent"}, {"pyproject.toml", "pytest -q"},
        {"pytest.ini", "pytest -q"},           {"tests", "pytest -q"},
        {"go.mod", "go test ./..."},           {"Cargo.toml", "cargo test"},
    };
    const QDir dir(root);
    // The table's order decides: a root with both package.json and pyproject.toml gets "npm test
    // --silent"; no match returns an empty string.
    for (const auto &[name, command] : table) {
        if (QFileInfo::exists(dir.filePath(QLatin1StringView(name))))
            return QLatin1StringView(command);
    }
    return {};
}

void Tally::line(QStringView text)
{
    const QString line = text.toString();
    // Each line matches at most one format, tried in this order; a line that matches none leaves
    // the tally as it is.
    if (const QRegularExpressionMatch m = nodeRe().match(line); m.hasMatch()) {
        (m.captured(1) == QLatin1StringView("pass") ? m_nodePass : m_nodeFail) = number(m.captured(2));
        m_last = Kind::Node;
    } else if (const QRegularExpressionMatch m = pytestRe().match(line); m.hasMatch()) {
        const Counts counts = pytestCounts(m.captured(1));
        if (!counts.isEmpty()) {
            m_pytest = counts;
            m_last = Kind::Pytest;
        }
    } else if (const QRegularExpressionMatch m = jestRe().match(line); m.hasMatch()) {
        Counts counts;
        for (const QString &item : m.captured(1).split(QStringLiteral(", "))) {
            // The second space-separated field is the word, the first its count; "total" and other
            // words are dropped.
            const QString word = item.section(QLatin1Char(' '), 1);
            if (word == QLatin1StringView("passed") || word == QLatin1StringView("failed")
                || word == QLatin1StringView("skipped"))
                put(counts, word, number(item.section(QLatin1Char(' '), 0, 0)), false);
        }
        m_jest = counts;
        m_last = Kind::Jest;
    } else if (const QRegularExpressionMatch m = ctestRe().match(line); m.hasMatch()) {
        const qint64 failed = number(m.captured(1));
        const qint64 total = number(m.captured(2));
        // Passed is derived: "out of 10" with 1 failed gives 9 passed, held at 0 if the line's
        // numbers disagree.
        m_ctest = {{QStringLiteral("passed"), std::max<qint64>(0, total - failed)}, {QStringLiteral("failed"), failed}};
        m_last = Kind::Ctest;
    } else if (const QRegularExpressionMatch m = cargoRe().match(line); m.hasMatch()) {
        // cargo prints one result line per test binary, so its counts add up rather than replace.
        put(m_cargo, QStringLiteral("passed"), number(m.captured(1)), true);
        put(m_cargo, QStringLiteral("failed"), number(m.captured(2)), true);
        if (const qint64 ignored = number(m.captured(3)); ignored > 0)
            put(m_cargo, QStringLiteral("skipped"), ignored, true);
        m_last = Kind::Cargo;
    } else if (const QRegularExpressionMatch m = goRe().match(line); m.hasMatch()) {
        const QString verdict = m.captured(1);
        put(m_go,
            verdict == QLatin1StringView("PASS")   ? QStringLiteral("passed")
            : verdict == QLatin1StringView("FAIL") ? QStringLiteral("failed")
                                                   : QStringLiteral("skipped"),
            1, true);
        m_last = Kind::Go;
    }
}

void Tally::append(const Tally &later)
{
    // A later tally that matched nothing changes neither the counts nor which runner is reported.
    if (later.m_last == Kind::None)
        return;
    if (!later.m_pytest.isEmpty())
        m_pytest = later.m_pytest;
    if (!later.m_jest.isEmpty())
        m_jest = later.m_jest;
    if (!later.m_ctest.isEmpty())
        m_ctest = later.m_ctest;
    // Only a count the later tally has set replaces the earlier one, so a fail line seen earlier
    // survives a later pass line alone.
    if (later.m_nodePass)
        m_nodePass = later.m_nodePass;
    if (later.m_nodeFail)
        m_nodeFail = later.m_nodeFail;
    // Cargo and go counts add across the split, matching how Tally::line adds them line by line.
    for (const auto &[word, count] : later.m_cargo)
        put(m_cargo, word, count, true);
    for (const auto &[word, count] : later.m_go)
        put(m_go, word, count, true);
    m_last = later.m_last;
}

Counts Tally::counts() const
{
    switch (m_last) {
    case Kind::None:
        return {};
    case Kind::Pytest:
        return m_pytest;
    case Kind::Jest:
        return m_jest;
    case Kind::Ctest:
        return m_ctest;
    case Kind::Cargo:
        return m_cargo;
    case Kind::Go:
        return m_go;
    case Kind::Node: {
        Counts counts;
        if (m_nodePass)
            counts.append({QStringLiteral("passed"), *m_nodePass});
        if (m_nodeFail)
            counts.append({QStringLiteral("failed"), *m_nodeFail});
        return counts;
    }
    }
    return {};
}

Counts countsOf(const QString &output)
{
    Scan scan;
    // The whole text is treated as standard output in one chunk.
    scan.feed(Part::Out, output);
    return scan.counts();
}

QString summaryLine(const Counts &counts, int exitCode)
{
    // Without counts the verdict comes from the exit code alone: "TESTS: exit 1 (FAILED)";
    // otherwise "TESTS: 3 passed, 1 failed (exit 1)".
    if (counts.isEmpty())
        return QStringLiteral("TESTS: exit %1 (%2)")
            .arg(exitCode)
            .arg(exitCode != 0 ? QStringLiteral("FAILED") : QStringLiteral("passed"));
    QStringList parts;
    for (const auto &[word, count] : counts)
        parts << QString::number(count) + QLatin1Char(' ') + word;
    return QStringLiteral("TESTS: ") + parts.join(QStringLiteral(", ")) + QStringLiteral(" (exit %1)").arg(exitCode);
}

void Scan::feed(Part part, QStringView chunk)
{
    // Each stream has its own line state, so interleaved chunks of the two never mix within a
    // line.
    Lines &lines = part == Part::Out ? m_out : m_err;
    qsizetype pos = 0;
    for (;;) {
        const qsizetype lineEnd = chunk.indexOf(QLatin1Char('\n'), pos);
        // Until the first newline the text builds the first line; after it, the current unfinished
        // one.
        appendCapped(lines.broken ? lines.current : lines.first,
                     lineEnd < 0 ? chunk.mid(pos) : chunk.mid(pos, lineEnd - pos));
        if (lineEnd < 0)
            return;
        // The first newline only closes the first line, which stays apart so Scan::counts can read
        // it in order; each later newline hands the finished line to the tally.
        if (!lines.broken) {
            lines.broken = true;
        } else {
            lines.middle.line(lines.current);
            lines.current.clear();
        }
        pos = lineEnd + 1;
    }
}

Counts Scan::counts() const
{
    // In order: standard output's lines, then standard error's, the first of which continues the
    // unfinished last line of standard output.
    Tally all;
    if (m_out.broken) {
        all.line(m_out.first);
        all.append(m_out.middle);
    }
    // Standard output's last line, unfinished or its only one, is joined to the first line of
    // standard error, and the joined text is read as one line.
    all.line((m_out.broken ? m_out.current : m_out.first) + m_err.first);
    if (m_err.broken) {
        all.append(m_err.middle);
        all.line(m_err.current);
    }
    return all.counts();
}

} // namespace test_run
