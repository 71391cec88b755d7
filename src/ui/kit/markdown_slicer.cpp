/*
 * Feeds a text into a MarkdownDocument one slice per time-slicer turn, so that parsing and layout
 * never block a frame. start resets progress and restarts slicing, each slice appends up to a line
 * end, finish feeds the rest at once, and stop forgets the document. m_done counts fed units;
 * m_revision holds the document's revision after the last feed.
 */
#include "ui/kit/markdown_slicer.h"

#include <QLatin1Char>
#include <QStringView>

#include <algorithm>

MarkdownSlicer::MarkdownSlicer(QObject *parent)
    : QObject(parent), m_slices(
                           {sliceUnits, sliceMs, 16}, [this](qsizetype units, qreal) { return slice(units); },
                           [this](TimeSlicer::Outcome outcome) {
                               if (outcome == TimeSlicer::Outcome::Last)
                                   Q_EMIT finished();
                           })
{
    m_slices.setObjectName(QStringLiteral("markdownSlicer"));
}

void MarkdownSlicer::start(MarkdownDocument *doc, const QString &text)
{
    // The same text on the same document is not restarted while slices remain or once all of it
    // was fed.
    if (doc == m_doc && text == m_text && (pending() || m_done >= text.size()))
        return;
    m_doc = doc;
    m_text = text;
    m_done = 0;
    m_slices.startAfresh();
}

void MarkdownSlicer::finish()
{
    if (!pending())
        return;
    m_slices.stop();
    if (m_doc)
        feed(m_text.size());
    m_done = m_text.size();
    Q_EMIT finished();
}

void MarkdownSlicer::stop()
{
    m_slices.stop();
    m_doc = nullptr;
    m_text.clear();
    m_done = 0;
}

TimeSlicer::Outcome MarkdownSlicer::slice(qsizetype units)
{
    if (!m_doc)
        return TimeSlicer::Outcome::Idle;
    qsizetype upTo = std::min<qsizetype>(m_text.size(), m_done + units);
    // A slice ends after a line break, or takes the rest of the text when none follows.
    if (upTo < m_text.size()) {
        const qsizetype end = m_text.indexOf(QLatin1Char('\n'), upTo);
        upTo = end < 0 ? m_text.size() : end + 1;
    }
    feed(upTo);
    m_doc->height(); // laid out in this slice, not in the frame that shows it
    m_done = upTo;
    return m_done < m_text.size() ? TimeSlicer::Outcome::More : TimeSlicer::Outcome::Last;
}

void MarkdownSlicer::feed(qsizetype upTo)
{
    // Setting the text up to there would read the whole of it again with each slice.
    if (m_done > 0 && m_doc->revision() == m_revision) {
        m_doc->appendMarkdown(QStringView(m_text).mid(m_done, upTo - m_done));
    } else {
        // A first feed, or a document another caller changed since, gets the whole prefix set
        // again.
        m_doc->setMarkdown(m_text.left(upTo));
        m_doc->reserve(m_text.size());
    }
    m_revision = m_doc->revision();
}

#include "moc_markdown_slicer.cpp"
