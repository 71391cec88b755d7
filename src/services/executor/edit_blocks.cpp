#include "services/executor/edit_blocks.h"

#include "core/text_util.h"

#include <QRegularExpression>

#include <algorithm>

namespace edit_blocks {

namespace {

// Blank as text::trimmed sees it, so that a blank line and an empty trimmed line agree.
bool isBlankChar(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF);
}

bool isBlank(const QString &line)
{
    return std::all_of(line.begin(), line.end(), isBlankChar);
}

bool isMarker(const QString &line, const QRegularExpression &re)
{
    return re.match(text::trimmed(line)).hasMatch();
}

// The lines from `i` up to the first `end` marker, joined; `i` is left on the marker (or past the end).
QString sectionUntil(const QStringList &lines, qsizetype &i, const QRegularExpression &end)
{
    const qsizetype begin = i;
    while (i < lines.size() && !isMarker(lines.at(i), end))
        ++i;
    return lines.mid(begin, i - begin).join(QLatin1Char('\n'));
}

qsizetype countOverlapping(const QString &text, const QString &needle)
{
    qsizetype count = 0;
    for (qsizetype pos = text.indexOf(needle); pos >= 0; pos = text.indexOf(needle, pos + 1))
        ++count;
    return count;
}

QString blockError(int number, const QString &rest)
{
    // Joined, not filled in with arg(): the rest may quote file text holding "%1".
    return QStringLiteral("SEARCH block #") + QString::number(number) + QLatin1Char(' ') + rest;
}

// A text with "\n" alone between its lines, and for each of those breaks whether it was "\r\n".
// The engine matches and splices the plain form, so that a block finds its place whatever line
// ends the patch was written with; the file's own line ends are put back on the way out. A lone
// "\r" is no line end: it stays in its line as it is.
struct LineEnds {
    QString plain;
    QList<bool> crlf; // one per "\n" of plain, in order
};

LineEnds splitEnds(const QString &text)
{
    LineEnds out;
    out.plain.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\r') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n')) {
            out.crlf.append(true);
            out.plain += QLatin1Char('\n');
            ++i;
        } else {
            if (c == QLatin1Char('\n'))
                out.crlf.append(false);
            out.plain += c;
        }
    }
    return out;
}

QString joinEnds(const LineEnds &text)
{
    QString out;
    out.reserve(text.plain.size() + text.crlf.count(true));
    qsizetype k = 0;
    for (const QChar c : text.plain) {
        if (c == QLatin1Char('\n') && text.crlf.at(k++))
            out += QLatin1Char('\r');
        out += c;
    }
    return out;
}

// A section of a CRLF patch ends in the "\r" of the line break before the next marker: that is
// no part of its text.
LineEnds sectionEnds(const QString &section)
{
    LineEnds out = splitEnds(section);
    if (out.plain.endsWith(QLatin1Char('\r')))
        out.plain.chop(1);
    return out;
}

// Replaces `length` units of the plain text at `pos` with `replacement` (plain, its breaks as the
// patch wrote them in `patchCrlf`). The lines outside keep their line ends. The new line breaks
// take the line end of the line the replacement begins in (the last line's, when that one has
// none): in a file with one kind of line end throughout, that kind, whatever the patch used. A
// file without any line break has none to follow, and keeps the patch's own.
void splice(LineEnds &text, qsizetype pos, qsizetype length, const QString &replacement, const QList<bool> &patchCrlf)
{
    const qsizetype first = QStringView(text.plain).first(pos).count(QLatin1Char('\n'));
    const qsizetype inside = QStringView(text.plain).sliced(pos, length).count(QLatin1Char('\n'));
    const qsizetype added = replacement.count(QLatin1Char('\n'));
    QList<bool> ends;
    if (text.crlf.isEmpty() && patchCrlf.size() == added) {
        ends = patchCrlf;
    } else {
        const bool crlf = !text.crlf.isEmpty() && text.crlf.at(std::min(first, text.crlf.size() - 1));
        ends.fill(crlf, added);
    }
    text.crlf.remove(first, inside);
    text.crlf.insert(first, ends.size(), false);
    std::copy(ends.begin(), ends.end(), text.crlf.begin() + first);
    text.plain.replace(pos, length, replacement);
}

// Where the SEARCH lines match content lines ignoring indentation: the first line's index, or none.
// Throws EditError when several places match.
std::optional<qsizetype> fuzzyPlace(const QStringList &lines, const QString &search)
{
    QStringList needle = search.split(QLatin1Char('\n'));
    for (QString &l : needle)
        l = text::trimmed(l);
    QStringList hay;
    hay.reserve(lines.size());
    for (const QString &l : lines)
        hay.append(text::trimmed(l));

    const qsizetype m = needle.size();
    qsizetype found = -1;
    qsizetype places = 0;
    for (qsizetype i = 0; i + m <= hay.size(); ++i) {
        if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) {
            if (places++ == 0)
                found = i;
        }
    }
    if (places == 0)
        return std::nullopt;
    if (places > 1)
        throw EditError(QStringLiteral("SEARCH block matches %1 places in the file (ignoring indentation), so there "
                                       "is no single edit to make. Add surrounding lines until it is unique.")
                            .arg(places));
    return found;
}

// How far the excerpt of a miss reaches round the located line.
constexpr int kExcerptBefore = 2;
constexpr int kExcerptAfter = 2;
constexpr int kExcerptMinLines = 3;
// A located line must say this much to be worth pointing at.
constexpr int kLocateMinChars = 8;
// The already-applied hint needs a REPLACE text that could not be there by chance.
constexpr int kAppliedMinChars = 24;
constexpr int kAppliedOneLineMinChars = 40;

} // namespace

EditError::EditError(const QString &message) : std::runtime_error(message.toStdString()), message(message)
{
}

QList<Block> parseEditBlocks(const QString &patch)
{
    // Markers are matched on the trimmed line, so "\A" and "\z" bound the whole of it.
    static const QRegularExpression searchRe(QStringLiteral("\\A<{3,}\\s*SEARCH\\s*\\z"));
    static const QRegularExpression dividerRe(QStringLiteral("\\A={3,}\\s*\\z"));
    static const QRegularExpression replaceRe(QStringLiteral("\\A>{3,}\\s*REPLACE\\s*\\z"));

    const QStringList lines = patch.split(QLatin1Char('\n'));
    QList<Block> blocks;
    qsizetype i = 0;
    while (i < lines.size()) {
        if (!isMarker(lines.at(i), searchRe)) {
            ++i;
            continue;
        }
        const QString search = sectionUntil(lines, ++i, dividerRe);
        if (i >= lines.size())
            throw EditError(QStringLiteral("unterminated SEARCH block (missing a '=======' divider)"));
        const QString replace = sectionUntil(lines, ++i, replaceRe);
        if (i >= lines.size())
            throw EditError(QStringLiteral("unterminated REPLACE block (missing '>>>>>>> REPLACE')"));
        ++i;
        blocks.append({search, replace});
    }
    if (blocks.isEmpty())
        throw EditError(QStringLiteral("no SEARCH/REPLACE blocks found in the patch"));
    return blocks;
}

QString leadWs(const QString &line)
{
    qsizetype n = 0;
    while (n < line.size() && isBlankChar(line.at(n)))
        ++n;
    return line.left(n);
}

QStringList reindent(const QString &replace, const QString &search, const QStringList &matched)
{
    const QStringList replaceLines = replace.split(QLatin1Char('\n'));
    const QStringList searchLines = search.split(QLatin1Char('\n'));
    const auto first = std::find_if_not(searchLines.begin(), searchLines.end(), isBlank);
    const qsizetype k = first - searchLines.begin();
    if (first == searchLines.end() || k >= matched.size())
        return replaceLines;
    const QString from = leadWs(*first);
    const QString to = leadWs(matched.at(k));
    if (from == to)
        return replaceLines;
    const qsizetype delta = to.size() - from.size();

    QStringList out;
    out.reserve(replaceLines.size());
    for (const QString &line : replaceLines) {
        if (isBlank(line)) {
            out.append(QString());
        } else if (!from.isEmpty() && line.startsWith(from)) {
            out.append(to + line.mid(from.size()));
        } else if (delta > 0) {
            out.append(to.left(delta) + line);
        } else {
            // Only indentation is ever taken away: a line with less than -delta of it loses what it has.
            const qsizetype cut = std::min(-delta, leadWs(line).size());
            out.append(line.mid(cut));
        }
    }
    return out;
}

std::optional<QString> fuzzyReplace(const QString &content, const QString &search, const QString &replace)
{
    const QStringList lines = content.split(QLatin1Char('\n'));
    const std::optional<qsizetype> found = fuzzyPlace(lines, search);
    if (!found)
        return std::nullopt;
    const qsizetype m = search.count(QLatin1Char('\n')) + 1;
    QStringList out = lines.mid(0, *found);
    out.append(reindent(replace, search, lines.mid(*found, m)));
    out.append(lines.mid(*found + m));
    return out.join(QLatin1Char('\n'));
}

QString patchMissHint(const QString &content, const QString &search, const QString &replace, int index)
{
    const int number = index + 1;
    const QString r = text::trimmed(replace);
    if (r.size() >= kAppliedMinChars && (r.contains(QLatin1Char('\n')) || r.size() >= kAppliedOneLineMinChars)
        && content.contains(replace)) {
        return blockError(number,
                          QStringLiteral("did not match, but its REPLACE text is ALREADY PRESENT in the file \u2014 "
                                         "this edit appears to have been applied already. Do not re-apply it; move "
                                         "to the next change, or read_file to confirm the current state."));
    }

    QStringList candidates;
    for (const QString &l : search.split(QLatin1Char('\n'))) {
        if (!isBlank(l))
            candidates.append(l);
    }
    const qsizetype nonBlank = candidates.size();
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });

    const QStringList lines = content.split(QLatin1Char('\n'));
    for (const QString &candidate : std::as_const(candidates)) {
        const QString t = text::trimmed(candidate);
        if (t.size() < kLocateMinChars)
            continue;
        qsizetype at = -1;
        qsizetype hits = 0;
        for (qsizetype c = 0; c < lines.size() && hits < 2; ++c) {
            if (lines.at(c).contains(t)) {
                at = c;
                ++hits;
            }
        }
        if (hits != 1)
            continue;
        const qsizetype begin = std::max<qsizetype>(at - kExcerptBefore, 0);
        const qsizetype end = std::min<qsizetype>(at + std::max<qsizetype>(nonBlank, kExcerptMinLines) + kExcerptAfter,
                                                  lines.size());
        QStringList excerpt;
        for (qsizetype c = begin; c < end; ++c)
            excerpt.append(QString::number(c + 1).rightJustified(6, QLatin1Char(' ')) + QStringLiteral("| ")
                           + lines.at(c));
        return blockError(number, QStringLiteral("did not match. Its line \"") + t
                                      + QStringLiteral("\" IS in the file at line ") + QString::number(at + 1)
                                      + QStringLiteral(", so the surrounding text differs from what you searched for. "
                                                       "The file actually says:\n")
                                      + excerpt.join(QLatin1Char('\n'))
                                      + QStringLiteral("\nCopy those exact lines into the SEARCH section."));
    }

    const QString firstLine = text::trimmed(search).section(QLatin1Char('\n'), 0, 0);
    return blockError(number, QStringLiteral("not found in the file. First line: \"") + firstLine
                                  + QStringLiteral("\". Re-read the file with read_file and copy the exact current "
                                                   "text into the SEARCH section."));
}

EditResult applyEditBlocks(const QString &content, const QString &patch)
{
    const QList<Block> blocks = parseEditBlocks(patch);

    // A byte order mark belongs to the file, not to its first line: left in, it would count as
    // indentation there and be copied onto every line re-indented to match it.
    const bool bom = content.startsWith(QChar(0xFEFF));
    LineEnds text = splitEnds(bom ? content.mid(1) : content);

    for (qsizetype b = 0; b < blocks.size(); ++b) {
        const LineEnds search = sectionEnds(blocks.at(b).search);
        const LineEnds replace = sectionEnds(blocks.at(b).replace);
        const int number = int(b) + 1;
        if (search.plain.isEmpty()) {
            if (!text.plain.isEmpty())
                throw EditError(QStringLiteral("empty SEARCH block on a non-empty file \u2014 use write_file to "
                                               "replace the whole file"));
            splice(text, 0, 0, replace.plain, replace.crlf);
            continue;
        }
        const qsizetype count = countOverlapping(text.plain, search.plain);
        if (count > 1)
            throw EditError(blockError(number, QStringLiteral("appears %1 times in the file, so there is no single "
                                                              "edit to make. Add surrounding lines to the SEARCH "
                                                              "section until it matches exactly once.")
                                                   .arg(count)));
        if (count == 1) {
            splice(text, text.plain.indexOf(search.plain), search.plain.size(), replace.plain, replace.crlf);
            continue;
        }
        const QStringList lines = text.plain.split(QLatin1Char('\n'));
        const std::optional<qsizetype> found = fuzzyPlace(lines, search.plain);
        if (!found)
            throw EditError(patchMissHint(text.plain, search.plain, replace.plain, int(b)));
        const qsizetype m = search.plain.count(QLatin1Char('\n')) + 1;
        qsizetype start = 0;
        for (qsizetype i = 0; i < *found; ++i)
            start += lines.at(i).size() + 1;
        qsizetype length = m - 1;
        for (qsizetype i = *found; i < *found + m; ++i)
            length += lines.at(i).size();
        const QStringList replaced = reindent(replace.plain, search.plain, lines.mid(*found, m));
        splice(text, start, length, replaced.join(QLatin1Char('\n')), replace.crlf);
    }
    const QString out = joinEnds(text);
    return {bom ? QChar(0xFEFF) + out : out, int(blocks.size())};
}

Outcome applyPatch(const QString &content, const QString &patch)
{
    try {
        return {applyEditBlocks(content, patch), {}};
    } catch (const EditError &e) {
        return {std::nullopt, QStringLiteral("Exception: ") + e.message};
    }
}

} // namespace edit_blocks
