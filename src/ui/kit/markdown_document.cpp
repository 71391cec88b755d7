#include "ui/kit/markdown_document.h"

#include "core/i18n/strings.h"
#include "ui/kit/markdown_limits.h"
#include "ui/kit/markdown_walk.h"

#include <cmark-gfm.h>

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace {

using markdown_walk::CodeRec;
using markdown_walk::kCodePadY;
using markdown_walk::kContinuesLine;
using markdown_walk::kGap;
using markdown_walk::LineIndex;
using markdown_walk::LinkRec;
using markdown_walk::openBlockFormat;
using markdown_walk::openCharFormat;
using markdown_walk::Parsed;
using markdown_walk::ParsedTop;
using markdown_walk::QuoteRec;
using markdown_walk::RuleRec;
using markdown_walk::TopBlock;

// A document that never loads anything: no image, style sheet or local file becomes a resource.
class SafeDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

// The same document laid out at another width, for a caller that asks for heights at a width
// the view is not at. It takes every edit of the document it follows, so its layout, like the
// document's own, lays out again only the blocks that changed.
struct Shadow {
    qreal width = 0;
    std::unique_ptr<SafeDocument> doc;
    int idle = 0; // edits since it was last asked
};

// A width not asked for during this many edits has no document of its own any more.
constexpr int kShadowIdle = 32;
constexpr size_t kShadowCount = 2;

// What a rebuild keeps of the last parse: the top-level blocks before `kept`, and the byte offset
// the parse of the text after them begins at.
struct Reuse {
    int parseFrom = 0;
    int kept = 0;
};

} // namespace

struct MarkdownDocument::Impl {
    explicit Impl(MarkdownDocument *owner)
        : slices(
            {sliceUnits, sliceMs, 32}, [owner](qsizetype units, qreal scale) { return owner->addSlice(units, scale); },
            [owner](TimeSlicer::Outcome) { Q_EMIT owner->changed(); })
    {
    }

    Reuse reusable(const QByteArray &next, bool incremental);
    int firstChanged(const std::vector<ParsedTop> &next, int kept) const;

    SafeDocument doc;
    QList<TopBlock> tops;
    QByteArray utf8; // the text as last parsed
    // Whether the text up to definitionsCheckedTo (a line start) holds a reference definition.
    int definitionsCheckedTo = 0;
    bool definitionsFound = false;
    int lines = 0;          // line breaks in the text
    bool stableCut = false; // the text is cut inside its last block where added text cannot move the cut
    std::vector<Shadow> shadows;

    // The units of the text rendered as Markdown; what follows is held back.
    int cut = 0;
    bool showAll = false;
    // What follows the Markdown: nothing, the notice of the held-back rest, or the rest as text.
    enum class Rest { None, Notice, Text } rest = Rest::None;
    int restStart = -1;       // where the notice or the rest begins in the document
    QString restWritten;      // the rest added so far, up to restDocEnd
    int restDocEnd = -1;      // the document position after restWritten
    bool restMidLine = false; // restWritten ends inside a line
    bool restPartial = false; // the text's unfinished last line follows restWritten
    bool grew = false;        // the text only grew since the last sync: the rest written stands
    // The rest is added in slices of about sliceMs each, laid out.
    TimeSlicer slices;
};

namespace {

QTextBlockFormat restBlockFormat(const MarkdownStyle &style)
{
    QTextBlockFormat f;
    f.setLineHeight(style.textLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    return f;
}

constexpr qreal kNoticeRoom = 40; // under the notice, for the "Show all" button

} // namespace

MarkdownDocument::MarkdownDocument(QObject *parent) : MarkdownDocument(MarkdownOptions{}, parent)
{
}

MarkdownDocument::MarkdownDocument(const MarkdownOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_style(markdown_style::bxMarkdownStyle()), d(std::make_unique<Impl>(this))
{
    markdown_walk::prepare(d->doc);
    // The notice speaks the language in effect.
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] {
        if (d->rest != Impl::Rest::Notice)
            return;
        removeRest();
        syncRest();
        Q_EMIT changed();
    });
}

MarkdownDocument::~MarkdownDocument() = default;

void MarkdownDocument::setStyle(const MarkdownStyle &style)
{
    m_style = style;
    rebuild(0);
}

void MarkdownDocument::restyle()
{
    MarkdownStyle style = markdown_style::bxMarkdownStyle();
    if (style == m_style)
        return;
    setStyle(style);
}

namespace {

// Whether a text is as normalising leaves it (see markdown_walk::normalised).
bool normal(QStringView text)
{
    return std::none_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u == u'\r' || u == 0x2029 || u == 0xFDD0 || u == 0xFDD1;
    });
}

} // namespace

const QString &MarkdownDocument::markdownSource() const
{
    return m_sourceSame ? m_markdown : m_source;
}

// A text that needs no normalising is held once: of an answer of megabytes, each copy more is
// another buffer to grow with every addition.
void MarkdownDocument::keepSource()
{
    if (!m_sourceSame)
        return;
    m_source = m_markdown;
    m_sourceSame = false;
}

void MarkdownDocument::setMarkdown(const QString &text)
{
    // A streamed or sliced text mostly goes on from the last one: then only its addition is read.
    const QString &source = markdownSource();
    if (!d->tops.isEmpty() && text.size() >= source.size() && QStringView(text).startsWith(source)) {
        if (text.size() == source.size())
            return;
        const QStringView more = QStringView(text).mid(source.size());
        if (m_sourceSame && normal(more)) {
            append(more, false);
            return;
        }
        keepSource();
        const QString before = std::exchange(m_source, text);
        append(QStringView(text).mid(before.size()), before.endsWith(u'\r'));
        return;
    }
    QString next = markdown_walk::normalised(text);
    m_sourceSame = next == text;
    m_source = m_sourceSame ? QString() : text;
    if (next == m_markdown && !d->tops.isEmpty())
        return;
    m_markdown = std::move(next);
    d->lines = int(m_markdown.count(u'\n'));
    ++m_revision;
    rebuild(-1);
}

void MarkdownDocument::appendMarkdown(QStringView more)
{
    if (more.isEmpty())
        return;
    if (m_sourceSame && normal(more)) {
        append(more, false);
        return;
    }
    keepSource();
    const bool afterReturn = m_source.endsWith(u'\r');
    m_source += more;
    append(more, afterReturn);
}

void MarkdownDocument::reserve(qsizetype units)
{
    if (!m_sourceSame)
        m_source.reserve(units);
    m_markdown.reserve(units);
}

void MarkdownDocument::append(QStringView more, bool afterReturn)
{
    QString next = markdown_walk::normalised(more.toString());
    // A "\r\n" split between the two parts is one line end, already written for the "\r".
    if (afterReturn && more.startsWith(u'\n'))
        next.remove(0, 1);
    const bool pastLimit = m_markdown.size() > markdownLimit && !d->tops.isEmpty();
    m_markdown += next;
    d->lines += int(next.count(u'\n'));
    ++m_revision;
    if (!pastLimit) {
        if (!growOpenBlock(next))
            rebuild(-1);
        return;
    }
    // What is rendered as Markdown depends only on the text's first markdownLimit units and one
    // more (see markdownCandidate): a longer text that grows keeps its blocks as they are, and
    // only what follows them can change.
    m_lastRebuiltFrom = int(d->tops.size());
    syncRestTelling(true);
}

namespace {

// Whether a line starts, after its indentation, with this character.
bool lineStartsWith(QByteArrayView line, char c)
{
    qsizetype i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i < line.size() && line[i] == c;
}

bool anyLineStartsWith(QByteArrayView text, const char *chars)
{
    for (qsizetype from = 0; from < text.size();) {
        qsizetype end = text.indexOf('\n', from);
        if (end < 0)
            end = text.size();
        for (const char *c = chars; *c; ++c)
            if (lineStartsWith(text.sliced(from, end - from), *c))
                return true;
        from = end + 1;
    }
    return false;
}

} // namespace

// Lines added after a text that ended with a line break are taken without a parse when the parse
// would build the same: the Markdown part stays as it is when it was cut inside its last block
// where nothing added can move the cut (see markdown_limits::Parse::stableCut), an open code
// fence takes lines that cannot close it, and an open paragraph lines of plain words.
// So a long open block costs each frame only the lines added.
bool MarkdownDocument::growOpenBlock(QStringView added)
{
    const qsizetype before = m_markdown.size() - added.size();
    if (d->tops.isEmpty() || added.isEmpty() || before <= 0 || m_markdown.at(before - 1) != u'\n'
        || m_markdown.size() > markdownLimit || d->lines >= lineLimit - 1 || added.contains(QChar(0)))
        return false;
    const QByteArray utf8 = added.toUtf8();
    if (markdown_walk::hasReferenceDefinition(utf8.constData(), int(utf8.size())))
        return false;
    const TopBlock &last = d->tops.constLast();
    const char type = last.key.back();
    const bool code = type == char(CMARK_NODE_CODE_BLOCK & 0xff);
    if (d->cut < before) {
        // A line that turns the paragraph into a heading or its last line into a table's head
        // is read again.
        if (!d->stableCut || d->rest == Impl::Rest::None || (!code && anyLineStartsWith(utf8, "=-:|")))
            return false;
        m_lastRebuiltFrom = int(d->tops.size());
        syncRestTelling(true);
        return true;
    }
    if (d->cut != before || last.srcStart + last.key.size() - 1 != d->utf8.size())
        return false;
    if (type == char(CMARK_NODE_PARAGRAPH & 0xff))
        return growOpenParagraph(added, utf8);
    if (!code || m_options.codeBlocks || last.codes.size() != 1)
        return false;
    return growOpenFence(added, utf8);
}

// Lines that go on with the paragraph as plain words: each starts with a letter (or a number that
// is not a list's), none ends in a space (a line break), and none holds a mark that could close a
// styled run opened above, begin a link of its own, or be read as an escape or an entity.
bool MarkdownDocument::growOpenParagraph(QStringView added, const QByteArray &addedUtf8)
{
    TopBlock &last = d->tops.last();
    const QByteArrayView block = QByteArrayView(d->utf8).sliced(last.srcStart);
    if (block.size() < 2 || QByteArrayView(" \t\\").contains(block[block.size() - 2]))
        return false;
    if (std::any_of(added.begin(), added.end(), [](QChar c) { return QStringView(u"*_~`]>@&\\\t").contains(c); })
        || added.contains(u"://") || added.contains(u"www", Qt::CaseInsensitive))
        return false;
    if (!last.rtl && markdown_walk::hasRightToLeft(added))
        return false;
    QString words;
    for (qsizetype from = 0; from < added.size();) {
        qsizetype end = added.indexOf(u'\n', from);
        if (end < 0)
            end = added.size();
        QStringView line = added.sliced(from, end - from);
        from = end + 1;
        while (!line.isEmpty() && line.front() == u' ')
            line = line.sliced(1);
        if (line.isEmpty() || line.back() == u' ' || line.back() == u'\\')
            return false;
        if (!line.front().isLetter()) {
            qsizetype digits = 0;
            while (digits < line.size() && line[digits].isDigit())
                ++digits;
            if (digits == 0 || (digits < line.size() && (line[digits] == u'.' || line[digits] == u')')))
                return false;
        }
        words += u' '; // the soft line break
        words += line;
    }
    if (block.size() + addedUtf8.size() > blockLimit
        && markdown_limits::unitsOf(block.data(), int(block.size())) + added.size() > blockLimit)
        return false;
    // The paragraph's last text block, which its words go on in.
    // The paragraph is one text block, the last before the open block that ends the document.
    appendToLastBlock(d->doc.lastBlock().previous().position(), words, addedUtf8);
    return true;
}

bool MarkdownDocument::growOpenFence(QStringView added, const QByteArray &addedUtf8)
{
    TopBlock &last = d->tops.last();
    const QByteArrayView block = QByteArrayView(d->utf8).sliced(last.srcStart);
    const char fence = block.isEmpty() ? 0 : block[0];
    if ((fence != '`' && fence != '~') || !block.startsWith(QByteArrayView(fence == '`' ? "```" : "~~~")))
        return false;
    const qsizetype firstEnd = block.indexOf('\n');
    if (firstEnd < 0 || !block.endsWith('\n'))
        return false;
    const bool hadLines = firstEnd + 1 < block.size();
    // A fence whose last line may close it is read again; so is one that a line added may close.
    const qsizetype lastLine = block.lastIndexOf('\n', block.size() - 2) + 1;
    if ((hadLines && lineStartsWith(block.sliced(lastLine), fence))
        || anyLineStartsWith(addedUtf8, QByteArray(1, fence)))
        return false;
    if (block.size() + addedUtf8.size() > blockLimit
        && markdown_limits::unitsOf(block.data(), int(block.size())) + added.size() > blockLimit)
        return false;

    // The code's text ends without its last line break: the line break before the lines added
    // comes with them.
    QString more = hadLines ? QStringLiteral("\n") + added.toString() : added.toString();
    if (more.endsWith(u'\n'))
        more.chop(1);
    last.codes.last().code += more;
    more.replace(u'\n', QChar::LineSeparator);
    appendToLastBlock(last.codes.constLast().pos, more, addedUtf8);
    return true;
}

// Writes text at the end of the text block at pos, the last block of the last top-level one, in
// the block's own format, in the documents at other widths too, and takes the lines added as its
// source.
void MarkdownDocument::appendToLastBlock(int pos, const QString &text, const QByteArray &addedUtf8)
{
    const auto write = [&](QTextDocument &doc) {
        const QTextBlock textBlock = doc.findBlock(pos);
        QTextCursor c(textBlock);
        c.beginEditBlock();
        c.movePosition(QTextCursor::EndOfBlock);
        int run = 0; // a line break or a space starts the text, or it starts the block
        markdown_walk::insertBroken(c, text, textBlock.charFormat(), run, runLimit);
        c.endEditBlock();
    };
    write(d->doc);
    std::erase_if(d->shadows, [this](Shadow &s) { return s.width == d->doc.textWidth() || ++s.idle > kShadowIdle; });
    for (Shadow &shadow : d->shadows)
        write(*shadow.doc);
    TopBlock &last = d->tops.last();
    const char type = last.key.back();
    last.key.chop(1);
    last.key += addedUtf8;
    last.key += type;
    d->utf8 += addedUtf8;
    d->cut = int(m_markdown.size());
    m_lastRebuiltFrom = int(d->tops.size()) - 1;
    Q_EMIT changed();
}

QTextDocument *MarkdownDocument::document() const
{
    return &d->doc;
}

void MarkdownDocument::setTextWidth(qreal width)
{
    if (d->doc.textWidth() != width)
        d->doc.setTextWidth(width);
}

qreal MarkdownDocument::textWidth() const
{
    return d->doc.textWidth();
}

qreal MarkdownDocument::height() const
{
    return d->doc.size().height();
}

int MarkdownDocument::topLevelCount() const
{
    return int(d->tops.size());
}

// A top-level block is closed once a complete line has started the next one: text added later
// cannot change it. So while the text before the last block that began on a complete line stays
// the same, only the text from there on is parsed again. (The unfinished last line can still join
// the block above it, as a table row does.) Reference definitions above would be lost to the
// shorter parse.
Reuse MarkdownDocument::Impl::reusable(const QByteArray &next, bool incremental)
{
    Reuse reuse;
    if (incremental && !tops.isEmpty()) {
        const int openLine = utf8.endsWith('\n') ? int(utf8.size()) : int(utf8.lastIndexOf('\n')) + 1;
        int last = int(tops.size()) - 1;
        while (last > 0 && tops[last].srcStart >= openLine)
            --last;
        const int lastStart = tops[last].srcStart;
        if (next.size() >= lastStart && std::memcmp(next.constData(), utf8.constData(), size_t(lastStart)) == 0) {
            // The unchanged text before the last check needs no second look.
            if (definitionsCheckedTo > lastStart) {
                definitionsCheckedTo = 0;
                definitionsFound = false;
            }
            if (!definitionsFound) {
                const int from = definitionsCheckedTo;
                definitionsFound = markdown_walk::hasReferenceDefinition(next.constData() + from, lastStart - from);
                definitionsCheckedTo = lastStart;
            }
            if (!definitionsFound)
                reuse = {lastStart, last};
        }
    }
    if (reuse.kept == 0) {
        // Another text, or one read from its start: the check begins again with it.
        definitionsCheckedTo = 0;
        definitionsFound = false;
    }
    return reuse;
}

// The first top-level block whose source differs from the last build's: of the blocks before
// `kept` and then those of the new parse.
int MarkdownDocument::Impl::firstChanged(const std::vector<ParsedTop> &next, int kept) const
{
    const int common = std::min<int>(kept + int(next.size()), int(tops.size()));
    int first = kept;
    while (first < common && tops[first].key == next[size_t(first - kept)].key)
        ++first;
    return first;
}

void MarkdownDocument::rebuild(int fromTop)
{
    int cutUnits = markdown_limits::markdownCandidate(m_markdown);
    QByteArray utf8 = QStringView(m_markdown).left(cutUnits).toUtf8();
    const Reuse reuse = d->reusable(utf8, fromTop < 0);
    int keptCodes = 0;
    int keptStyles = 0;
    for (int j = 0; j < reuse.kept; ++j) {
        keptCodes += int(d->tops[j].codes.size());
        keptStyles += d->tops[j].styles;
    }
    markdown_limits::Parse parse = markdown_limits::parseWithin(utf8, reuse.parseFrom, reuse.kept, keptCodes,
                                                                keptStyles);
    d->stableCut = parse.stableCut;
    if (parse.cut)
        cutUnits = markdown_limits::unitsOf(utf8.constData(), int(utf8.size()));
    d->cut = cutUnits;

    int first = 0;
    if (fromTop < 0) {
        const int count = reuse.kept + int(parse.tops.size());
        first = d->firstChanged(parse.tops, reuse.kept);
        if (first == count && first == int(d->tops.size())) {
            d->utf8 = utf8;
            m_lastRebuiltFrom = first;
            syncRestTelling(false);
            return;
        }
        // A link definition can change links in any block above it.
        const int tailFrom = first < count ? parse.tops[size_t(first - reuse.kept)].start : int(utf8.size());
        if (first > 0
            && markdown_walk::hasReferenceDefinition(utf8.constData() + tailFrom, int(utf8.size()) - tailFrom)) {
            rebuild(0);
            return;
        }
    }
    m_lastRebuiltFrom = first;
    writeBlocks(first, reuse.kept, parse, utf8);
}

void MarkdownDocument::writeBlocks(int first, int kept, markdown_limits::Parse &parse, const QByteArray &utf8)
{
    const int from = first < int(d->tops.size()) ? d->tops[first].docStart
                     : d->restStart >= 0         ? d->restStart
                                                 : d->doc.lastBlock().position();
    const size_t firstNew = size_t(first - kept);
    markdown_walk::markDirections(parse.tops, firstNew, utf8);
    d->tops.resize(first);
    // The notice or the rest goes with the blocks after the Markdown.
    d->rest = Impl::Rest::None;
    d->restStart = -1;
    // The blocks and what follows them are one edit: the document is laid out once for both.
    QTextCursor edit(&d->doc);
    edit.beginEditBlock();
    markdown_walk::writeTail(d->doc, from, parse.tops, firstNew, m_style, m_options, &d->tops);
    // The documents at other widths hold the same blocks at the same positions: the same edit.
    // One at the document's own width is never asked (the document answers), and a text held
    // back is measured on a copy (see heightAt): they would only take the edit in vain.
    std::erase_if(d->shadows,
                  [this](Shadow &s) { return truncated() || s.width == d->doc.textWidth() || ++s.idle > kShadowIdle; });
    for (Shadow &shadow : d->shadows)
        markdown_walk::writeTail(*shadow.doc, from, parse.tops, firstNew, m_style, m_options, nullptr);
    d->utf8 = utf8;
    syncRest();
    edit.endEditBlock();
    Q_EMIT changed();
}

void MarkdownDocument::syncRestTelling(bool grew)
{
    const Impl::Rest before = d->rest;
    const int written = int(d->restWritten.size());
    const bool partial = d->restPartial;
    d->grew = grew;
    syncRest();
    d->grew = false;
    if (d->rest != before || int(d->restWritten.size()) != written || partial != d->restPartial)
        Q_EMIT changed();
}

bool MarkdownDocument::truncated() const
{
    return d->cut < m_markdown.size();
}

int MarkdownDocument::markdownLength() const
{
    return d->cut;
}

bool MarkdownDocument::showingAll() const
{
    return d->showAll;
}

bool MarkdownDocument::pending() const
{
    return d->slices.active();
}

void MarkdownDocument::showAll()
{
    if (d->showAll)
        return;
    d->showAll = true;
    syncRest();
    Q_EMIT changed();
}

QString MarkdownDocument::textOf(const QTextCursor &selection) const
{
    return markdown_walk::writtenText(d->doc, selection.selectionStart(), selection.selectionEnd());
}

std::optional<QRectF> MarkdownDocument::noticeRect() const
{
    if (d->rest != Impl::Rest::Notice)
        return std::nullopt;
    return d->doc.documentLayout()->blockBoundingRect(d->doc.findBlock(d->restStart));
}

// Brings what follows the Markdown in line with the text: nothing, the notice, or the rest
// (continued from its last complete line while the text only grew).
void MarkdownDocument::syncRest()
{
    using Rest = Impl::Rest;
    const Rest wanted = !truncated() ? Rest::None : d->showAll ? Rest::Text : Rest::Notice;
    if (d->rest == Rest::Text && wanted == Rest::Text) {
        if (!d->grew && !QStringView(m_markdown).mid(d->cut).startsWith(d->restWritten)) {
            removeRest();
        } else if (d->restPartial) {
            QTextCursor c(&d->doc);
            markdown_walk::removeFrom(c, d->restDocEnd);
            d->restPartial = false;
        }
    }
    if (d->rest != wanted)
        removeRest();
    if (wanted == Rest::Notice && d->rest == Rest::None)
        addNotice();
    if (wanted == Rest::Text && d->rest == Rest::None) {
        d->rest = Rest::Text;
        d->restStart = d->doc.lastBlock().position();
        d->restWritten.clear();
        d->restDocEnd = d->restStart;
        d->restMidLine = false;
        d->restPartial = false;
    }
    if (wanted == Rest::Text && d->restWritten.size() < m_markdown.size() - d->cut)
        d->slices.start();
    else
        d->slices.stop();
    // The documents at other widths hold the Markdown only.
    if (d->rest != Rest::None)
        d->shadows.clear();
}

void MarkdownDocument::removeRest()
{
    d->slices.stop();
    if (d->restStart >= 0) {
        QTextCursor c(&d->doc);
        markdown_walk::removeFrom(c, d->restStart);
    }
    d->rest = Impl::Rest::None;
    d->restStart = -1;
    d->restWritten.clear();
    d->restPartial = false;
}

// The notice that ends a text held back, with room under it for the "Show all" button.
void MarkdownDocument::addNotice()
{
    d->restStart = d->doc.lastBlock().position();
    QTextCursor c(&d->doc);
    c.movePosition(QTextCursor::End);
    QTextBlockFormat bf = restBlockFormat(m_style);
    bf.setTopMargin(kGap);
    bf.setBottomMargin(m_options.offerShowAll ? kNoticeRoom : kGap);
    bf.setProperty(markdown_walk::kNotice, true);
    QTextCharFormat cf;
    cf.setFont(m_style.font(m_style.textSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.muted);
    cf.setFontItalic(true);
    c.setBlockFormat(bf);
    c.setBlockCharFormat(cf);
    c.insertText(L10nX::tr(m_options.offerShowAll ? QStringLiteral("markdown_held_back")
                                                  : QStringLiteral("markdown_held_back_copy")),
                 cf);
    c.insertBlock(openBlockFormat(), openCharFormat());
    d->rest = Impl::Rest::Notice;
}

// One slice of the rest as plain text, a block per line; a line longer than a slice goes on in
// the next one's first block.
TimeSlicer::Outcome MarkdownDocument::addSlice(qsizetype size, qreal scale)
{
    const QStringView rest = QStringView(m_markdown).mid(d->cut);
    const qsizetype from = d->restWritten.size();
    if (d->rest != Impl::Rest::Text || from >= rest.size())
        return TimeSlicer::Outcome::Idle;
    const int units = int(size);
    const int maxLines = int(sliceLines * scale);
    qsizetype end = std::min<qsizetype>(rest.size(), from + units);
    // Many short lines: fewer of them, each a block.
    qsizetype scan = from;
    int lines = 0;
    while (lines < maxLines) {
        const qsizetype nl = rest.indexOf(u'\n', scan);
        if (nl < 0 || nl >= end)
            break;
        scan = nl + 1;
        ++lines;
    }
    if (lines == maxLines && scan < end) {
        end = scan;
    } else if (end < rest.size()) {
        const qsizetype nl = rest.lastIndexOf(u'\n', end - 1);
        if (nl >= from + units / 2)
            end = nl + 1;
        else if (rest[end].isLowSurrogate())
            --end;
    }
    QTextCharFormat cf;
    cf.setFont(m_style.font(m_style.textSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.body);
    QTextCursor c(&d->doc);
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    bool continues = d->restMidLine;
    bool atOpen = true;
    for (qsizetype i = from; i < end;) {
        qsizetype nl = rest.indexOf(u'\n', i);
        const bool hasBreak = nl >= 0 && nl < end;
        const qsizetype lineEnd = hasBreak ? nl : end;
        QTextBlockFormat bf = restBlockFormat(m_style);
        if (continues)
            bf.setProperty(kContinuesLine, true);
        markdown_walk::startBlock(c, atOpen, bf, cf);
        int run = 0;
        markdown_walk::insertBroken(c, rest.mid(i, lineEnd - i), cf, run, runLimit);
        continues = !hasBreak;
        i = hasBreak ? nl + 1 : lineEnd;
    }
    // A text that ends with a line break ends with an empty line, until the text goes on.
    int emptyLast = -1;
    if (end == rest.size() && rest.endsWith(u'\n')) {
        c.insertBlock(restBlockFormat(m_style), cf);
        emptyLast = c.block().position();
    }
    c.insertBlock(openBlockFormat(), openCharFormat());
    c.endEditBlock();
    // The text's unfinished last line is written again when the text grows.
    const bool partial = end == rest.size() && !rest.endsWith(u'\n');
    d->restPartial = partial || emptyLast >= 0;
    if (emptyLast >= 0) {
        d->restWritten += rest.mid(from, end - from);
        d->restDocEnd = emptyLast;
        d->restMidLine = false;
    } else if (!partial) {
        d->restWritten += rest.mid(from, end - from);
        d->restDocEnd = d->doc.lastBlock().position();
        d->restMidLine = continues;
    }
    // Laid out here, timed: the next slice is sized to fit the frame.
    if (d->doc.textWidth() > 0)
        d->doc.documentLayout()->blockBoundingRect(d->doc.lastBlock());
    return end >= rest.size() ? TimeSlicer::Outcome::Last : TimeSlicer::Outcome::More;
}

qreal MarkdownDocument::heightAt(qreal width)
{
    if (d->doc.textWidth() <= 0 || d->doc.textWidth() == width) {
        setTextWidth(width);
        return height();
    }
    if (d->rest != Impl::Rest::None) {
        // A held-back text is rare and its rest is written in slices: it is measured on a copy
        // made for the question rather than kept in step in a second document. (Laying the
        // document itself out at the width and back costs two layouts of it; a copy costs one.)
        SafeDocument copy;
        copy.setUndoRedoEnabled(false);
        copy.setIndentWidth(d->doc.indentWidth());
        copy.rootFrame()->setFrameFormat(d->doc.rootFrame()->frameFormat());
        copy.setDefaultFont(d->doc.defaultFont());
        copy.setDefaultTextOption(d->doc.defaultTextOption());
        copy.setUseDesignMetrics(d->doc.useDesignMetrics());
        QTextCursor(&copy).insertFragment(QTextDocumentFragment(&d->doc));
        copy.setTextWidth(width);
        return copy.size().height();
    }
    auto it = std::find_if(d->shadows.begin(), d->shadows.end(), [width](const Shadow &s) { return s.width == width; });
    if (it == d->shadows.end()) {
        if (d->shadows.size() >= kShadowCount) // the one asked for least recently goes
            d->shadows.erase(std::max_element(d->shadows.begin(), d->shadows.end(),
                                              [](const Shadow &a, const Shadow &b) { return a.idle < b.idle; }));
        Shadow shadow;
        shadow.width = width;
        shadow.doc = std::make_unique<SafeDocument>();
        markdown_walk::prepare(*shadow.doc);
        if (!d->tops.isEmpty()) {
            const Parsed parsed(d->utf8);
            std::vector<ParsedTop> tops = markdown_walk::topLevelBlocks(parsed, d->utf8, LineIndex(d->utf8, 0));
            markdown_walk::markDirections(tops, 0, d->utf8);
            markdown_walk::writeTail(*shadow.doc, 0, tops, 0, m_style, m_options, nullptr);
        }
        d->shadows.push_back(std::move(shadow));
        it = d->shadows.end() - 1;
    }
    it->idle = 0;
    // What the view set on its document (its font, its direction) lays the other out too.
    SafeDocument &doc = *it->doc;
    if (doc.defaultFont() != d->doc.defaultFont())
        doc.setDefaultFont(d->doc.defaultFont());
    const QTextOption want = d->doc.defaultTextOption();
    const QTextOption have = doc.defaultTextOption();
    if (have.alignment() != want.alignment() || have.textDirection() != want.textDirection()
        || have.wrapMode() != want.wrapMode() || have.flags() != want.flags()
        || have.tabStopDistance() != want.tabStopDistance())
        doc.setDefaultTextOption(want);
    if (doc.useDesignMetrics() != d->doc.useDesignMetrics())
        doc.setUseDesignMetrics(d->doc.useDesignMetrics());
    if (doc.textWidth() != width)
        doc.setTextWidth(width);
    return doc.size().height();
}

QList<MarkdownDocument::CodeBlock> MarkdownDocument::codeBlocks() const
{
    QList<CodeBlock> out;
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const qreal width = d->doc.textWidth() > 0 ? d->doc.textWidth() : d->doc.size().width();
    for (const TopBlock &top : d->tops) {
        for (const CodeRec &code : top.codes) {
            if (!code.copyable)
                continue;
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(code.pos));
            out.append(
                {code.code, QRectF(code.left, r.top() - kCodePadY, std::max<qreal>(0, width - code.left - code.right),
                                   r.height() + 2 * kCodePadY)});
        }
    }
    return out;
}

std::optional<MarkdownDocument::Link> MarkdownDocument::linkAtPosition(int position) const
{
    for (const TopBlock &top : d->tops)
        for (const LinkRec &link : top.links)
            if (position >= link.start && position < link.end)
                return Link{link.target, link.text};
    return std::nullopt;
}

std::optional<MarkdownDocument::Link> MarkdownDocument::linkAt(const QPointF &pos) const
{
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const int hit = layout->hitTest(pos, Qt::ExactHit);
    if (hit < 0)
        return std::nullopt;
    // The hit is the nearest gap between characters: take the character on either side whose
    // box holds the point.
    for (int p : {hit, hit - 1}) {
        if (p < 0)
            continue;
        const QTextBlock block = d->doc.findBlock(p);
        const QTextLayout *tl = block.layout();
        if (!tl)
            continue;
        const int rel = p - block.position();
        if (rel >= block.length() - 1)
            continue;
        const QTextLine line = tl->lineForTextPosition(rel);
        if (!line.isValid())
            continue;
        const QPointF origin = layout->blockBoundingRect(block).topLeft();
        const qreal x1 = origin.x() + line.cursorToX(rel);
        const qreal x2 = origin.x() + line.cursorToX(rel + 1);
        const qreal top = origin.y() + line.y();
        if (pos.y() < top || pos.y() > top + line.height())
            continue;
        if (pos.x() >= std::min(x1, x2) && pos.x() <= std::max(x1, x2))
            return linkAtPosition(p);
    }
    return std::nullopt;
}

QRectF MarkdownDocument::copyButtonRect(const QRectF &codeRect)
{
    return QRectF(codeRect.right() - copyButtonSize - 6, codeRect.top() + 6, copyButtonSize, copyButtonSize);
}

void MarkdownDocument::drawDecorations(QPainter *painter, const QRectF &clip) const
{
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const qreal width = d->doc.textWidth() > 0 ? d->doc.textWidth() : d->doc.size().width();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    for (const TopBlock &top : d->tops) {
        for (const QuoteRec &q : top.quotes) {
            if (q.firstPos < 0 || q.lastPos < 0)
                continue;
            const QRectF a = layout->blockBoundingRect(d->doc.findBlock(q.firstPos));
            const QRectF b = layout->blockBoundingRect(d->doc.findBlock(q.lastPos));
            const QRectF box(q.left + 0.5, a.top() - q.topInset + 0.5, std::max<qreal>(0, width - q.left - q.right - 1),
                             b.bottom() + q.bottomInset - a.top() + q.topInset - 1);
            if (!box.intersects(clip))
                continue;
            QPainterPath path;
            path.addRoundedRect(box, m_style.quoteRadius, m_style.quoteRadius);
            painter->setPen(QPen(m_style.border, 1));
            painter->setBrush(m_style.fill);
            painter->drawPath(path);
            painter->save();
            painter->setClipPath(path, Qt::IntersectClip);
            painter->fillRect(QRectF(box.left() - 0.5, box.top() - 0.5, m_style.quoteBarWidth, box.height() + 1),
                              m_style.quoteBar);
            painter->restore();
        }
        for (const CodeRec &code : top.codes) {
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(code.pos));
            const QRectF box(code.left + 0.5, r.top() - kCodePadY + 0.5,
                             std::max<qreal>(0, width - code.left - code.right - 1), r.height() + 2 * kCodePadY - 1);
            if (!box.intersects(clip))
                continue;
            painter->setPen(QPen(m_style.border, 1));
            painter->setBrush(m_style.fill);
            painter->drawRoundedRect(box, m_style.codeRadius, m_style.codeRadius);
        }
        for (const RuleRec &rule : top.rules) {
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(rule.pos));
            const qreal y = std::floor(r.center().y()) + 0.5;
            if (y < clip.top() - 1 || y > clip.bottom() + 1)
                continue;
            painter->setPen(QPen(m_style.border, 1));
            painter->drawLine(QPointF(rule.left, y), QPointF(width - rule.right, y));
        }
    }
    painter->restore();
}

void MarkdownDocument::draw(QPainter *painter, const QRectF &clip) const
{
    drawDecorations(painter, clip);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = clip;
    ctx.palette.setColor(QPalette::Text, m_style.body);
    d->doc.documentLayout()->draw(painter, ctx);
}

#include "moc_markdown_document.cpp"
