/*
 * Builds the one message a turn sends from a chat's earlier messages and the typed text.
 * historyBlock quotes the first user message when it lies before the window of the last windowSize
 * messages, then writes that window, with user messages cut to userLimit and the others clipped by
 * clipForHistory. composeWithHistory appends the typed text, and capMessage keeps only the head
 * and tail of anything over capLimit. typedCut works out where that cap lands without building the
 * message, so it must follow historyBlock and capMessage step for step.
 */
#include "core/history_compose.h"

#include "core/text_util.h"

#include <cmath>

namespace history_compose {

using text::headUnits;
using text::tailUnits;

namespace {

const QString originalOpen = QStringLiteral("[the original request that started this conversation]");
const QString originalClose = QStringLiteral("[/original request]\n");
const QString recentOpen = QStringLiteral(
    "[recent conversation — background; the task is the final line below. A short follow-up that ASKS for "
    "something refers to this thread, not a new subject; a bare acknowledgement (thanks / ok / good job) asks "
    "for nothing — answer it in one line and do not redo the work]");
const QString recentClose = QStringLiteral("[/recent conversation]\n");
const QString truncatedMarker = QStringLiteral(" [...truncated...] ");
const QString trimmedMarker = QStringLiteral("\n …[trimmed] …\n");
const QString ellipsis = QStringLiteral("…");

bool isSpace(QChar c)
{
    return c.isSpace();
}

// Whitespace at the ends also includes U+FEFF, as every trim of the client does.
bool isEdgeSpace(QChar c)
{
    return c.isSpace() || c.unicode() == 0xFEFF;
}

QString trimEnd(const QString &s)
{
    qsizetype end = s.size();
    while (end > 0 && isEdgeSpace(s.at(end - 1)))
        --end;
    return s.left(end);
}

QString trimStart(const QString &s)
{
    qsizetype start = 0;
    while (start < s.size() && isEdgeSpace(s.at(start)))
        ++start;
    return s.mid(start);
}

QString cutWithEllipsis(const QString &s, qsizetype limit)
{
    if (s.size() <= limit)
        return s;
    return headUnits(s, limit) + ellipsis;
}

} // namespace

QString normalizeSpace(const QString &text)
{
    QString out;
    out.reserve(text.size());
    bool pendingBlank = false;
    for (const QChar c : text) {
        if (isSpace(c)) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank && !out.isEmpty())
            out.append(QLatin1Char(' '));
        pendingBlank = false;
        out.append(c);
    }
    return trimStart(trimEnd(out));
}

QString clipForHistory(const QString &text, bool isNewestAssistant)
{
    if (text.size() <= assistantLimit)
        return text;
    // With the 19-unit marker, 681 units are kept: the newest assistant reply keeps 204 from its
    // start and 477 from its end, and any other reply keeps 409 and 272. Trimming around the
    // marker can leave the result shorter than assistantLimit.
    const int room = assistantLimit - int(truncatedMarker.size()); // 681
    const double share = isNewestAssistant ? 0.7 : 0.4;
    const int tail = int(std::lround(share * room));
    return trimEnd(headUnits(text, room - tail)) + truncatedMarker + trimStart(tailUnits(text, tail));
}

// Over capLimit, 31000 units from the start and 12000 from the end are kept around the marker, so
// at least 1000 units go: a text of 44001 units loses 1001.
QString capMessage(const QString &text)
{
    if (text.size() <= capLimit)
        return text;
    return headUnits(text, capHead) + trimmedMarker + tailUnits(text, capTail);
}

namespace {

// Everything composeWithHistory writes before the typed text.
QString historyBlock(const QList<ChatMessage> &history)
{
    // Twenty messages give windowStart 6, so indices 6 to 19 are shown, and a first user message
    // at index 0 is quoted on its own.
    const qsizetype windowStart = history.size() > windowSize ? history.size() - windowSize : 0;
    QString out;

    qsizetype firstUser = -1;
    for (qsizetype i = 0; i < history.size(); ++i) {
        if (history.at(i).role == QLatin1String("user")) {
            firstUser = i;
            break;
        }
    }
    if (firstUser >= 0 && firstUser < windowStart) {
        out += originalOpen + QLatin1Char('\n');
        out += cutWithEllipsis(normalizeSpace(history.at(firstUser).content), userLimit) + QLatin1Char('\n');
        out += originalClose + QLatin1Char('\n');
    }

    out += recentOpen + QLatin1Char('\n');

    // Any role other than user counts as an assistant, and only the latest of these inside the
    // window gets the larger tail share.
    qsizetype newestAssistant = -1;
    for (qsizetype i = history.size() - 1; i >= windowStart; --i) {
        if (history.at(i).role != QLatin1String("user")) {
            newestAssistant = i;
            break;
        }
    }

    for (qsizetype i = windowStart; i < history.size(); ++i) {
        const ChatMessage &m = history.at(i);
        const QString content = normalizeSpace(m.content);
        if (m.role == QLatin1String("user"))
            out += QStringLiteral("User: ") + cutWithEllipsis(content, userLimit);
        else
            out += QStringLiteral("Assistant: ") + clipForHistory(content, i == newestAssistant);
        out += QLatin1Char('\n');
    }

    out += recentClose + QLatin1Char('\n');
    return out;
}

} // namespace

QString composeWithHistory(const QList<ChatMessage> &history, const QString &text)
{
    if (history.isEmpty())
        return capMessage(text);
    return capMessage(historyBlock(history) + text);
}

std::optional<SentCut> typedCut(const QList<ChatMessage> &history, const QString &text)
{
    const QString block = history.isEmpty() ? QString() : historyBlock(history);
    const qsizetype before = block.size();
    const qsizetype total = before + text.size();
    if (total <= capLimit)
        return std::nullopt;
    // The unit at a position of the composed message, without building it.
    const auto at = [&](qsizetype i) { return i < before ? block.at(i) : text.at(i - before); };
    // Where capMessage cuts, stepping round a surrogate pair as headUnits and tailUnits do.
    qsizetype headEnd = capHead;
    if (at(headEnd - 1).isHighSurrogate() && at(headEnd).isLowSurrogate())
        --headEnd;
    qsizetype tailStart = total - capTail;
    if (at(tailStart).isLowSurrogate() && at(tailStart - 1).isHighSurrogate())
        ++tailStart;
    SentCut cut;
    // Positions are in the composed message and are moved into the typed text. A 5000-unit block
    // with 45000 typed units (total 50000) gives head 26000, tail 12000 and 7000 left out. A
    // 40000-unit block with 5000 typed units clamps head to 0 and keeps all 5000 as tail, so
    // nothing is left out.
    cut.head = qBound<qsizetype>(0, headEnd - before, text.size());
    cut.tail = qMin(text.size(), total - tailStart);
    cut.leftOut = text.size() - cut.head - cut.tail;
    if (cut.leftOut <= 0)
        return std::nullopt;
    return cut;
}

} // namespace history_compose
