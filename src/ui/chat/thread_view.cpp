#include "ui/chat/thread_view.h"

#include "ui/chat/run_paint.h"

#include "chat/chat_run.h"
#include "chat/chat_thread.h"
#include "chat/composer_rules.h"
#include "chat/stopped_marker.h"
#include "core/assurance.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/text_util.h"
#include "ui/chat/chat_page.h"
#include "ui/kit/accessibility.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessibleWidget>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

namespace thread_view {

struct ChipPaint {
    assurance::AssuranceKind kind = assurance::AssuranceKind::verdict;
    QString text;
    bool green = false;
    QRect rect;
};

// How one message row is drawn at one width, theme and language; rectangles in column
// coordinates, left to right (mirrored when drawn right to left).
struct RowLayout {
    std::unique_ptr<QTextDocument> plain;       // the user's text
    std::unique_ptr<MarkdownDocument> markdown; // an answer
    QTextDocument *doc = nullptr;               // whichever of the two; none when blank
    QString content;
    bool user = false;
    int height = 0;
    QRect text;
    QRect bubble;
    QList<QRect> images;
    QRect copy;
    QList<ChipPaint> chips;
};

} // namespace thread_view

using chat_thread::RowKind;
using thread_view::ChipPaint;
using thread_view::RowLayout;

namespace {

constexpr int kPadTop = 6;
constexpr int kPadBottom = 10;
constexpr int kGap = 8;
constexpr int kBubblePadX = 14;
constexpr int kBubblePadY = 10;
constexpr int kChipHeight = 24;
constexpr int kSideMargin = 16;

QString tx(const QString &key, const TrArgs &args = {})
{
    return L10nX::tr(key, args);
}

bool blank(const QString &text)
{
    // What trimming would leave nothing of, without the copy trimming makes of a long answer.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); });
}

QFont bodyFont()
{
    return theme::current().font(TextRole::BodyLarge);
}

QFont chipFont()
{
    return theme::current().font(TextRole::LabelMedium);
}

// The chip icons, drawn: a check mark, a speedometer, a sparkle, a graduation cap.
void paintChipIcon(QPainter &p, assurance::AssuranceKind kind, const QRectF &r, const QColor &color)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal x = r.x();
    const qreal y = r.y();
    const qreal s = r.width();
    switch (kind) {
    case assurance::AssuranceKind::verdict: {
        QPainterPath path;
        path.moveTo(x + s * 0.15, y + s * 0.55);
        path.lineTo(x + s * 0.42, y + s * 0.8);
        path.lineTo(x + s * 0.88, y + s * 0.22);
        p.drawPath(path);
        break;
    }
    case assurance::AssuranceKind::confidence:
        p.drawArc(QRectF(x + s * 0.08, y + s * 0.2, s * 0.84, s * 0.84), 0, 180 * 16);
        p.drawLine(QPointF(x + s * 0.5, y + s * 0.62), QPointF(x + s * 0.78, y + s * 0.38));
        break;
    case assurance::AssuranceKind::model: {
        QPainterPath path;
        const QPointF c(x + s / 2, y + s / 2);
        path.moveTo(c.x(), y);
        path.quadTo(c, QPointF(x + s, c.y()));
        path.quadTo(c, QPointF(c.x(), y + s));
        path.quadTo(c, QPointF(x, c.y()));
        path.quadTo(c, QPointF(c.x(), y));
        p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case assurance::AssuranceKind::mentor: {
        QPolygonF cap;
        cap << QPointF(x, y + s * 0.4) << QPointF(x + s / 2, y + s * 0.15) << QPointF(x + s, y + s * 0.4)
            << QPointF(x + s / 2, y + s * 0.65);
        p.setBrush(color);
        p.drawPolygon(cap);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(x + s * 0.22, y + s * 0.35, s * 0.56, s * 0.5), 180 * 16, 180 * 16);
        break;
    }
    }
    p.restore();
}

QList<ChipPaint> chipsFor(const ChatMessage &m)
{
    assurance::AssuranceData data;
    data.confidence = m.confidence;
    data.mentorConsulted = m.mentorConsulted;
    data.mentorModel = m.mentorModel;
    data.modelUsed = m.modelUsed;
    data.verdict = m.verdict;
    QList<ChipPaint> out;
    for (const assurance::AssuranceChip &chip : assurance::assuranceChips(data)) {
        ChipPaint paint;
        paint.kind = chip.kind;
        if (chip.text) {
            paint.text = *chip.text;
        } else if (chip.labelKey) {
            TrArgs args;
            for (auto it = chip.args.cbegin(); it != chip.args.cend(); ++it)
                args.append({it.key(), it.value()});
            paint.text = tx(*chip.labelKey, args);
        }
        paint.green = chip.kind == assurance::AssuranceKind::verdict && m.verdict == QLatin1String("verified");
        out.append(paint);
    }
    return out;
}

// An answer in the thread: a row keeps the height it was measured at, so a giant answer shows its
// start and points to its copy button rather than growing in place.
MarkdownOptions threadMarkdown()
{
    MarkdownOptions options;
    options.offerShowAll = false;
    return options;
}

// `built`, when given, is the answer's document built beforehand at this width and look.
std::shared_ptr<RowLayout> buildLayout(const ChatMessage &m, int width, QSize copySize,
                                       std::unique_ptr<MarkdownDocument> built = nullptr)
{
    auto layout = std::make_shared<RowLayout>();
    layout->user = m.role == QLatin1String("user");
    int y = kPadTop;
    layout->content = m.content;
    // The user's text is shown as written; an answer is rendered Markdown.
    const auto makeDoc = [&](int textWidth) {
        if (layout->user) {
            layout->plain = std::make_unique<QTextDocument>();
            layout->plain->setDefaultFont(bodyFont());
            layout->plain->setDocumentMargin(0);
            layout->plain->setUndoRedoEnabled(false);
            layout->plain->setPlainText(m.content);
            layout->doc = layout->plain.get();
            layout->doc->setTextWidth(textWidth);
        } else {
            layout->markdown = built ? std::move(built) : std::make_unique<MarkdownDocument>(threadMarkdown());
            // The width first, so that the text is laid out once, at it; a document built
            // beforehand has both already and is not laid out again.
            layout->markdown->setTextWidth(textWidth);
            layout->markdown->setMarkdown(m.content);
            layout->doc = layout->markdown->document();
        }
    };
    if (layout->user) {
        // The thumbnails in reading order, each line of them pushed to the user's side.
        const int n = m.images ? int(m.images->size()) : 0;
        const int step = ThreadView::thumbSize + kGap;
        const int perLine = qMax(1, (width + kGap) / step);
        for (int first = 0; first < n; first += perLine) {
            const int count = qMin(perLine, n - first);
            int x = qMax(0, width - (count * step - kGap));
            for (int i = 0; i < count; ++i, x += step)
                layout->images.append(QRect(x, y, ThreadView::thumbSize, ThreadView::thumbSize));
            y += step;
        }
        if (!blank(m.content)) {
            const int maxText = qMax(40, qMin(ThreadView::userTextWidth, width) - 2 * kBubblePadX);
            makeDoc(maxText);
            const int ideal = qMin(maxText, int(std::ceil(layout->doc->idealWidth())) + 1);
            layout->doc->setTextWidth(ideal);
            const int h = int(std::ceil(layout->doc->size().height()));
            layout->bubble = QRect(width - ideal - 2 * kBubblePadX, y, ideal + 2 * kBubblePadX, h + 2 * kBubblePadY);
            layout->text = layout->bubble.adjusted(kBubblePadX, kBubblePadY, -kBubblePadX, -kBubblePadY);
            y += layout->bubble.height();
        } else if (n > 0) {
            y -= kGap;
        }
    } else {
        makeDoc(width);
        const int h = int(std::ceil(layout->doc->size().height()));
        layout->text = QRect(0, y, width, h);
        y += h;
        if (!blank(m.content)) {
            y += 6;
            layout->copy = QRect(QPoint(0, y), copySize);
            y += copySize.height();
        }
        layout->chips = chipsFor(m);
        if (!layout->chips.isEmpty()) {
            y += 6;
            const QFontMetrics fm(chipFont());
            int x = 0;
            for (ChipPaint &chip : layout->chips) {
                const int w = 10 + 14 + 6 + fm.horizontalAdvance(chip.text) + 10;
                if (x > 0 && x + w > width) {
                    x = 0;
                    y += kChipHeight + 6;
                }
                chip.rect = QRect(x, y, w, kChipHeight);
                x += w + 6;
            }
            y += kChipHeight;
        }
    }
    layout->height = y + kPadBottom;
    return layout;
}

// A button that shows nothing but its focus: it sits over a painted thumbnail.
class ImageHit : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::seedColor(), 2));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
};

// The copy button under an answer.
QToolButton *makeCopyButton(const QString &text, QWidget *parent)
{
    auto *b = new CopyAnswerButton(text, parent);
    b->setObjectName(QStringLiteral("copyAnswer"));
    if (b->accessibleName().isEmpty())
        b->setAccessibleName(tx(QStringLiteral("copy_answer")));
    return b;
}

// A chevron in the label's colour: down when open, towards the reading end when closed.
QIcon chevron(QWidget *w, bool down, const QColor &color)
{
    const qreal dpr = w->devicePixelRatioF();
    QPixmap pix(QSize(14, 14) * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPolygonF line;
    if (down)
        line << QPointF(3, 5) << QPointF(7, 9) << QPointF(11, 5);
    else if (w->layoutDirection() == Qt::RightToLeft)
        line << QPointF(9, 3) << QPointF(5, 7) << QPointF(9, 11);
    else
        line << QPointF(5, 3) << QPointF(9, 7) << QPointF(5, 11);
    p.drawPolyline(line);
    p.end();
    return QIcon(pix);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Run trace

RunTrace::RunTrace(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("runTrace"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 4, 0, 8);
    m_column->setSpacing(4);
    m_header = new QToolButton(this);
    m_header->setObjectName(QStringLiteral("runTraceHeader"));
    m_header->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_header->setAutoRaise(true);
    m_header->setFocusPolicy(Qt::StrongFocus);
    m_header->setIconSize(QSize(14, 14));
    connect(m_header, &QToolButton::clicked, this, &RunTrace::toggled);
    m_column->addWidget(m_header, 0, Qt::AlignLeading);
    restyle();
}

void RunTrace::setState(bool live, qsizetype steps, bool open)
{
    // While live the header does not show the count: a new step changes nothing here.
    const bool same = live == m_live && open == m_open && (live || steps == m_steps);
    m_live = live;
    m_steps = steps;
    m_open = open;
    if (!same || m_header->text().isEmpty())
        restyle();
}

void RunTrace::setChild(QWidget *child)
{
    if (m_child == child)
        return;
    delete m_child;
    m_child = child;
    if (m_child) {
        m_child->setParent(this);
        m_column->addWidget(m_child);
    }
    restyle();
}

void RunTrace::restyle()
{
    const QString label = chat_thread::traceLabel(m_live, m_steps, L10nX::fn());
    m_header->setText(label);
    m_header->setAccessibleName(label);
    const QColor color = m_live ? theme::bx().muted : run_paint::successGreen();
    m_header->setIcon(chevron(this, m_open, color));
    // Style sheets are costly to apply: only when the colour changes, not with each step.
    const QString sheet =
        QStringLiteral("QToolButton { color: %1; border: none; padding: 2px 2px; }").arg(theme::cssColor(color));
    if (m_header->styleSheet() != sheet)
        m_header->setStyleSheet(sheet);
    if (m_child)
        m_child->setVisible(m_open);
}

// ---------------------------------------------------------------------------------------------
// Stopped marker

StoppedMarker::StoppedMarker(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("stoppedMarker"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 8);
    row->setSpacing(6);
    m_icon = new QLabel(this);
    m_icon->setObjectName(QStringLiteral("stoppedIcon"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("stoppedText"));
    m_text->setTextFormat(Qt::PlainText);
    theme::setTone(m_text, TextTone::Muted);
    m_runAgain = new QToolButton(this);
    m_runAgain->setObjectName(QStringLiteral("runAgain"));
    m_runAgain->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_runAgain->setIcon(glyphs::icon(Glyph::Refresh, theme::seedColor(), 14));
    m_runAgain->setIconSize(QSize(14, 14));
    m_runAgain->setFocusPolicy(Qt::StrongFocus);
    connect(m_runAgain, &QToolButton::clicked, this, &StoppedMarker::runAgain);
    row->addWidget(m_icon);
    row->addWidget(m_text);
    row->addSpacing(6);
    row->addWidget(m_runAgain);
    row->addStretch(1);
}

void StoppedMarker::setState(const std::optional<QString> &prompt, bool canRunAgain)
{
    // A stop square in the muted colour, drawn so that it reads in both themes.
    const qreal dpr = devicePixelRatioF();
    QPixmap square(QSize(14, 14) * dpr);
    square.setDevicePixelRatio(dpr);
    square.fill(Qt::transparent);
    {
        QPainter p(&square);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::bx().muted);
        p.drawRoundedRect(QRectF(2, 2, 10, 10), 2, 2);
    }
    m_icon->setPixmap(square);
    m_text->setText(tx(QStringLiteral("run_stopped")));
    m_runAgain->setText(tx(QStringLiteral("run_again")));
    m_runAgain->setAccessibleName(tx(QStringLiteral("run_again")));
    const QString sheet = QStringLiteral("QToolButton { border: 1px solid %1; border-radius: 8px; padding: 2px 8px; }")
                              .arg(theme::cssColor(theme::bx().border));
    if (m_runAgain->styleSheet() != sheet)
        m_runAgain->setStyleSheet(sheet);
    m_runAgain->setVisible(prompt.has_value());
    m_runAgain->setEnabled(canRunAgain);
    // Plain text: the prompt is the user's own and must not be read as markup.
    m_runAgain->setToolTip(prompt ? stopped_marker::tooltip(*prompt).toHtmlEscaped() : QString());
}

// ---------------------------------------------------------------------------------------------
// Empty state

namespace {

struct Starter {
    Glyph icon;
    const char *name; // explore, plan, test, explain
};

constexpr Starter kStarters[] = {
    {Glyph::Search, "explore"},
    {Glyph::Map, "plan"},
    {Glyph::Terminal, "test"},
    {Glyph::Document, "explain"},
};

QString starterKey(const char *name, const char *ending)
{
    return QStringLiteral("starter_") + QLatin1String(name) + QLatin1String(ending);
}

// One starter card: its icon in a tinted square, its title and its description.
class StarterCard : public QAbstractButton {
public:
    StarterCard(const Starter &starter, QWidget *parent) : QAbstractButton(parent), m_starter(starter)
    {
        setObjectName(QStringLiteral("starter_") + QLatin1String(starter.name));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setFixedWidth(288);
        setAttribute(Qt::WA_Hover);
    }
    QString prompt() const { return tx(starterKey(m_starter.name, "_prompt")); }
    void retranslate()
    {
        setText(tx(starterKey(m_starter.name, "_title")));
        setAccessibleName(text());
        setAccessibleDescription(tx(starterKey(m_starter.name, "_desc")));
        const QFontMetrics fm(theme::current().font(TextRole::BodySmall));
        const int descH =
            fm.boundingRect(QRect(0, 0, width() - 24, 1000), Qt::TextWordWrap, accessibleDescription()).height();
        setFixedHeight(qMax(92, 14 + 32 + 8 + 20 + descH + 14));
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ThemeData &look = theme::current();
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(hasFocus() ? theme::seedColor() : look.bx.border, hasFocus() ? 2 : 1));
        p.setBrush(underMouse() ? look.bx.hover : look.scheme.surface);
        p.drawRoundedRect(box, 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        QRect square(rtl ? width() - 14 - 32 : 14, 14, 32, 32);
        QColor tint = theme::seedColor();
        tint.setAlphaF(0.14);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(square, 8, 8);
        glyphs::icon(m_starter.icon, theme::seedColor(), 18).paint(&p, square.adjusted(7, 7, -7, -7));
        const QRect title(14, 14 + 32 + 8, width() - 28, 20);
        p.setPen(look.text);
        QFont tf = look.font(TextRole::TitleSmall);
        p.setFont(tf);
        p.drawText(title, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, text());
        p.setFont(look.font(TextRole::BodySmall));
        p.setPen(look.bx.muted);
        p.drawText(QRect(14, title.bottom() + 2, width() - 28, height() - title.bottom() - 14),
                   Qt::AlignLeading | Qt::AlignTop | Qt::TextWordWrap, accessibleDescription());
    }

private:
    Starter m_starter;
};

// The tile of the empty state: a developer board on the brand gradient.
QPixmap boardTile(qreal dpr)
{
    const int s = 64;
    QPixmap pix(QSize(s, s) * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, s, s);
    g.setColorAt(0, theme::seedColor());
    g.setColorAt(1, QColor(0x7C, 0x3A, 0xED));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, s, s), 16, 16);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(20, 20, 24, 24), 4, 4);
    p.drawRect(QRectF(27, 27, 10, 10));
    for (int i = 0; i < 3; ++i) {
        const qreal at = 25 + i * 7;
        p.drawLine(QPointF(at, 14), QPointF(at, 20));
        p.drawLine(QPointF(at, 44), QPointF(at, 50));
        p.drawLine(QPointF(14, at), QPointF(20, at));
        p.drawLine(QPointF(44, at), QPointF(50, at));
    }
    return pix;
}

} // namespace

ThreadEmptyState::ThreadEmptyState(QWidget *parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("emptyState"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("emptyStatePage"));
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(12, 24, 12, 24);
    auto *column = new QWidget(page);
    column->setMaximumWidth(620);
    auto *col = new QVBoxLayout(column);
    col->setSpacing(10);
    col->addStretch(1);
    auto *tile = new QLabel(column);
    tile->setObjectName(QStringLiteral("emptyTile"));
    tile->setPixmap(boardTile(devicePixelRatioF()));
    col->addWidget(tile, 0, Qt::AlignHCenter);
    m_title = new QLabel(column);
    m_title->setObjectName(QStringLiteral("emptyTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setAlignment(Qt::AlignCenter);
    m_title->setWordWrap(true);
    m_title->setFont(theme::current().font(TextRole::HeadlineSmall));
    m_subtitle = new QLabel(column);
    m_subtitle->setObjectName(QStringLiteral("emptySubtitle"));
    m_subtitle->setTextFormat(Qt::PlainText);
    m_subtitle->setAlignment(Qt::AlignCenter);
    m_subtitle->setWordWrap(true);
    theme::setTone(m_subtitle, TextTone::Muted);
    col->addWidget(m_title);
    col->addWidget(m_subtitle);
    col->addSpacing(10);
    m_cardBox = new QWidget(column);
    m_cardBox->setObjectName(QStringLiteral("starterCards"));
    new QGridLayout(m_cardBox);
    for (const Starter &s : kStarters) {
        auto *card = new StarterCard(s, m_cardBox);
        connect(card, &QAbstractButton::clicked, this, [this, card] { Q_EMIT starterChosen(card->prompt()); });
        m_cards.append(card);
    }
    col->addWidget(m_cardBox, 0, Qt::AlignHCenter);
    col->addStretch(2);
    outer->addStretch(1);
    outer->addWidget(column, 100);
    outer->addStretch(1);
    setWidget(page);
    retranslate();
}

void ThreadEmptyState::retranslate()
{
    setAccessibleName(tx(QStringLiteral("empty_title")));
    m_title->setText(tx(QStringLiteral("empty_title")));
    m_subtitle->setText(tx(QStringLiteral("empty_subtitle")));
    for (QAbstractButton *card : m_cards)
        static_cast<StarterCard *>(card)->retranslate();
    m_columns = 0;
    placeCards();
}

void ThreadEmptyState::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    placeCards();
}

void ThreadEmptyState::placeCards()
{
    const int columns = viewport()->width() >= 2 * 288 + 12 + 24 + 20 ? 2 : 1;
    if (columns == m_columns)
        return;
    m_columns = columns;
    auto *grid = static_cast<QGridLayout *>(m_cardBox->layout());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(12);
    for (int i = 0; i < m_cards.size(); ++i) {
        grid->removeWidget(m_cards.at(i));
        grid->addWidget(m_cards.at(i), i / columns, i % columns);
    }
}

// ---------------------------------------------------------------------------------------------
// Live text

LiveText::LiveText(QWidget *parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("liveText"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    setTextInteractionFlags(Qt::TextBrowserInteraction);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    viewport()->setAutoFillBackground(true);
}

QVariant LiveText::loadResource(int type, const QUrl &name)
{
    Q_UNUSED(type);
    Q_UNUSED(name);
    return {};
}

void LiveText::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && parentWidget()) {
        parentWidget()->setFocus();
        return;
    }
    QTextBrowser::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// What screen readers see: the viewport is the list of the conversation, one item per message
// (its author and plain text, the assurance chips as its description), the widgets of the trace,
// stopped and approval rows in their places, and the live row's widgets after them.

namespace {

const char kThreadViewportProperty[] = "bxThreadViewport";

ThreadView *viewOf(QWidget *viewport)
{
    return viewport ? qobject_cast<ThreadView *>(viewport->parentWidget()) : nullptr;
}

class MessageItemAccessible : public QAccessibleInterface {
public:
    MessageItemAccessible(ThreadView *view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override
    {
        return m_view && m_row >= 0 && m_row < m_view->model()->rowCount() && m_view->model()->message(m_row);
    }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view->viewport()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return m_view->spokenText(m_row);
        if (t == QAccessible::Description) {
            QStringList chips;
            for (const auto &chip : m_view->chips(m_row))
                chips << chip.first;
            return chips.join(QStringLiteral(", "));
        }
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = m_view->rowRect(m_row);
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        s.readOnly = true;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        if (!m_view->rowRect(m_row).intersects(m_view->viewport()->rect()))
            s.offscreen = true;
        return s;
    }

private:
    QPointer<ThreadView> m_view;
    int m_row;
};

class ThreadListAccessible : public QAccessibleWidget {
public:
    explicit ThreadListAccessible(QWidget *viewport) : QAccessibleWidget(viewport, QAccessible::List) {}

    ThreadView *view() const { return viewOf(widget()); }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name && view())
            return view()->accessibleName();
        return QAccessibleWidget::text(t);
    }

    int childCount() const override
    {
        ThreadView *v = view();
        return v ? v->model()->rowCount() + int(v->liveWidgets().size()) : 0;
    }

    QAccessibleInterface *child(int index) const override
    {
        ThreadView *v = view();
        if (!v || index < 0)
            return nullptr;
        const int rows = v->model()->rowCount();
        if (index < rows) {
            if (QWidget *w = v->rowWidget(index))
                return QAccessible::queryAccessibleInterface(w);
            return v->accessibleItem(index);
        }
        const QList<QWidget *> live = v->liveWidgets();
        return index - rows < live.size() ? QAccessible::queryAccessibleInterface(live.at(index - rows)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        ThreadView *v = view();
        if (!v || !child)
            return -1;
        const int rows = v->model()->rowCount();
        if (QObject *o = child->object()) {
            for (int r = 0; r < rows; ++r)
                if (v->rowWidget(r) == o)
                    return r;
            const QList<QWidget *> live = v->liveWidgets();
            const int at = int(live.indexOf(qobject_cast<QWidget *>(o)));
            return at >= 0 ? rows + at : -1;
        }
        for (int r = 0; r < rows; ++r)
            if (v->model()->message(r) && v->accessibleItem(r) == child)
                return r;
        return -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        ThreadView *v = view();
        if (!v)
            return nullptr;
        const QPoint at = widget()->mapFromGlobal(QPoint(x, y));
        for (QWidget *w : v->liveWidgets())
            if (w->isVisible() && w->geometry().contains(at))
                return QAccessible::queryAccessibleInterface(w);
        const int row = v->rowAt(at.y());
        return row >= 0 ? child(row) : nullptr;
    }
};

QAccessibleInterface *threadAccessible(const QString &, QObject *object)
{
    if (object && object->isWidgetType() && object->property(kThreadViewportProperty).toBool())
        return new ThreadListAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The view

ThreadView::ThreadView(QWidget *parent)
    : QAbstractScrollArea(parent), m_model(new ThreadModel(this)), m_follow(new FollowScroll(this)), m_layouts(400),
      m_thumbs(200)
{
    static const bool factory = [] {
        QAccessible::installFactory(threadAccessible);
        return true;
    }();
    Q_UNUSED(factory);
    setObjectName(QStringLiteral("threadView"));
    viewport()->setObjectName(QStringLiteral("threadViewport"));
    viewport()->setProperty(kThreadViewportProperty, true);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setMouseTracking(true);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(40);

    connect(m_model, &QAbstractItemModel::modelReset, this, &ThreadView::onReset);
    connect(m_model, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { onInserted(first, last); });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex &, int first, int last) { onRemoved(first, last); });
    connect(m_model, &QAbstractItemModel::dataChanged, this, &ThreadView::onChanged);
    connect(m_model, &ThreadModel::traceOpenChanged, this, [this] {
        m_widgetsDirty = true;
        scheduleLayout();
    });

    QScrollBar *bar = verticalScrollBar();
    // Scroll moves reach the follow logic in scrollContentsBy, before the rows they bring into
    // view are measured.
    // Content growth leaves the offset alone; while following, the view moves to the new end.
    connect(bar, &QScrollBar::rangeChanged, this, [this](int, int max) {
        if (m_follow->onRangeChanged() && !(m_scrollAnim && m_scrollAnim->state() == QAbstractAnimation::Running))
            verticalScrollBar()->setValue(max);
    });

    m_jump = new QToolButton(this);
    m_jump->setObjectName(QStringLiteral("jumpToLatest"));
    m_jump->setIcon(glyphs::icon(Glyph::ArrowDown, theme::seedColor(), 18));
    m_jump->setIconSize(QSize(18, 18));
    m_jump->setFixedSize(40, 40);
    m_jump->setFocusPolicy(Qt::StrongFocus);
    m_jump->hide();
    connect(m_jump, &QToolButton::clicked, this, [this] { scrollToEnd(true); });
    connect(m_follow, &FollowScroll::followingChanged, this, [this](bool following) {
        // A user who scrolls up during the glide to the end stops it: its next steps would carry
        // the view back near the end, where following takes hold again.
        if (!following && m_scrollAnim)
            m_scrollAnim->stop();
        m_jump->setVisible(!following);
        placeJump();
    });

    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] {
        m_copyPixmap = QPixmap();
        if (m_trace)
            m_trace->retranslate();
        if (m_stopped) {
            const ThreadModel::Stopped s = m_model->stopped();
            m_stopped->setState(s.prompt, s.canRunAgain);
        }
        scheduleLayout();
    });

    m_frame.setObjectName(QStringLiteral("threadFrame"));
    m_frame.setSingleShot(true);
    m_frame.setInterval(16);
    connect(&m_frame, &QTimer::timeout, this, &ThreadView::layOut);
    connect(&m_slicer, &MarkdownSlicer::finished, this, &ThreadView::releaseHeld);
}

ThreadView::~ThreadView()
{
    detachLive();
    dropAccessItems(0);
}

void ThreadView::setThread(const QString &chatId, const QList<ChatMessage> &messages, ChatRun *run, bool showLogs,
                           const std::optional<QString> &workspace)
{
    if (holdForAnswer(chatId, messages)) {
        m_held = HeldThread{chatId, messages, run, showLogs, workspace};
        return;
    }
    applyThread(chatId, messages, run, showLogs, workspace);
    // A scroll to the end that waited for a held answer is made for what is shown instead.
    if (std::exchange(m_scrollAfterHeld, false))
        scrollToEnd();
}

bool ThreadView::holdForAnswer(const QString &chatId, const QList<ChatMessage> &messages)
{
    // Only an answer that joins the thread shown, at its end, and takes more than a slice.
    const bool joins = isVisible() && chatId == m_model->chatId() && !messages.isEmpty()
                       && messages.size() > m_model->messages().size() && messages.last().role != QLatin1String("user")
                       && messages.constLast().content.size() > MarkdownSlicer::sliceUnits;
    const int width = columnWidth();
    const quint64 look = lookKey();
    const quint64 key = joins ? m_model->keyOf(messages.last()) : 0;
    if (!joins || m_layouts.contains(qHashMulti(0, key, width, look))) {
        dropHeld();
        return false;
    }
    if (!m_staged || m_stagedKey != key || m_stagedWidth != width || m_stagedLook != look) {
        m_staged = std::make_unique<MarkdownDocument>(threadMarkdown());
        m_staged->setTextWidth(width);
        m_stagedKey = key;
        m_stagedWidth = width;
        m_stagedLook = look;
    }
    m_slicer.start(m_staged.get(), messages.constLast().content);
    return true;
}

void ThreadView::releaseHeld()
{
    if (!m_held)
        return;
    const HeldThread held = *std::exchange(m_held, std::nullopt);
    // The answer's row takes that document; after a change of width or look it builds its own.
    m_slicer.finish();
    applyThread(held.chatId, held.messages, held.run, held.showLogs, held.workspace);
    if (m_scrollAfterHeld) {
        m_scrollAfterHeld = false;
        layOut();
        if (m_follow->following())
            animateToEnd();
    }
}

void ThreadView::dropHeld()
{
    m_held.reset();
    m_slicer.stop();
    m_staged.reset();
}

void ThreadView::applyThread(const QString &chatId, const QList<ChatMessage> &messages, ChatRun *run, bool showLogs,
                             const std::optional<QString> &workspace)
{
    m_run = run;
    m_showLogs = showLogs;
    m_workspace = workspace;
    const bool sameChat = chatId == m_model->chatId();
    if (!sameChat)
        detachLive();
    // An answer ends when its run stops being live or, for a run quicker than a frame, when it
    // joins the conversation.
    const bool live = run && run->live();
    const bool answered = messages.size() > m_model->messages().size() && !messages.isEmpty()
                          && messages.last().role != QLatin1String("user");
    const bool ended = sameChat && ((m_runLive && !live) || answered);
    m_runLive = live;
    if (!sameChat)
        m_announced = 0;
    m_model->setThread(chatId, messages, run);
    if (ended)
        announceAnswerEnd();
    // The trace's child follows the run itself: it hears of the events through its own refresh.
    if (m_trace && m_trace->child()) {
        QWidget *child = m_trace->child();
        if (child->metaObject()->indexOfMethod("refresh()") >= 0)
            QMetaObject::invokeMethod(child, "refresh");
    }
    scheduleLayout();
}

void ThreadView::scheduleLayout()
{
    m_layoutPending = true;
    if (!m_frame.isActive())
        m_frame.start();
}

void ThreadView::scrollToEnd(bool force)
{
    if (!m_follow->scrollToEnd(force))
        return;
    // After the next frame, so that what it adds is included.
    QTimer::singleShot(16, this, [this] {
        if (m_held) {
            m_scrollAfterHeld = true; // once the answer is shown
            return;
        }
        layOut();
        if (m_follow->following())
            animateToEnd();
    });
}

void ThreadView::animateToEnd()
{
    if (!m_scrollAnim) {
        m_scrollAnim = new QPropertyAnimation(verticalScrollBar(), "value", this);
        m_scrollAnim->setDuration(200);
        m_scrollAnim->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_scrollAnim, &QPropertyAnimation::finished, this, [this] {
            if (m_follow->following())
                verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        });
    }
    m_scrollAnim->stop();
    m_scrollAnim->setStartValue(verticalScrollBar()->value());
    m_scrollAnim->setEndValue(verticalScrollBar()->maximum());
    m_scrollAnim->start();
}

// ---- rows ----

ThreadView::RowInfo ThreadView::infoFor(int row) const
{
    RowInfo info;
    if (const ChatMessage *m = m_model->message(row)) {
        info.user = m->role == QLatin1String("user");
        info.chars = int(m->content.size());
        info.lines = int(m->content.count(QLatin1Char('\n'))) + 1;
        info.images = m->images ? int(m->images->size()) : 0;
        if (blank(m->content))
            info.chars = info.lines = 0;
    }
    return info;
}

int ThreadView::estimate(const RowInfo &info) const
{
    const int width = qMax(100, columnWidth());
    const int lineH = QFontMetrics(bodyFont()).lineSpacing();
    const int perLine = qMax(20, (info.user ? qMin(userTextWidth, width) : width) / 8);
    const int lines = info.chars > 0 ? info.lines + info.chars / perLine : 0;
    int h = kPadTop + kPadBottom + lines * lineH;
    if (info.user) {
        const int perRow = qMax(1, (width + kGap) / (thumbSize + kGap));
        if (info.images > 0)
            h += ((info.images + perRow - 1) / perRow) * (thumbSize + kGap);
        if (lines > 0)
            h += 2 * kBubblePadY;
    } else if (lines > 0) {
        h += 6 + 28;
    }
    return h;
}

int ThreadView::heightOf(int row) const
{
    const RowInfo &info = m_rows.at(row);
    return info.height >= 0 ? info.height : estimate(info);
}

void ThreadView::updateTops(int from)
{
    const int n = int(m_rows.size());
    m_tops.resize(n + 1);
    if (from <= 0) {
        m_tops[0] = 0;
        from = 0;
    }
    for (int i = from; i < n; ++i)
        m_tops[i + 1] = m_tops[i] + heightOf(i);
    m_topsValid = n;
}

void ThreadView::invalidateFrom(int row)
{
    m_widgetsDirty = true;
    m_topsValid = qMin(m_topsValid, row);
    m_repaintFrom = qMin(m_repaintFrom, row);
}

void ThreadView::onReset()
{
    detachLive();
    dropAccessItems(0);
    m_rows.clear();
    const int n = m_model->rowCount();
    m_rows.reserve(n);
    for (int i = 0; i < n; ++i)
        m_rows.append(infoFor(i));
    invalidateFrom(0);
    // Another chat opens at its newest message, following.
    m_follow->scrollToEnd(true);
    m_openAtEnd = true;
    scheduleLayout();
}

void ThreadView::onInserted(int first, int last)
{
    if (m_liveRow >= first)
        detachLive();
    dropAccessItems(first);
    for (int i = first; i <= last; ++i)
        m_rows.insert(i, infoFor(i));
    invalidateFrom(first);
    scheduleLayout();
}

void ThreadView::onRemoved(int first, int last)
{
    if (m_liveRow >= first)
        detachLive();
    dropAccessItems(first);
    m_rows.remove(first, last - first + 1);
    invalidateFrom(first);
    scheduleLayout();
}

void ThreadView::onChanged(const QModelIndex &from, const QModelIndex &to)
{
    // A widget row paints itself; its height is checked with the next layout.
    for (int r = from.row(); r <= to.row(); ++r) {
        if (m_model->message(r))
            invalidateFrom(r);
        else
            m_widgetsDirty = true;
    }
    scheduleLayout();
}

int ThreadView::columnWidth() const
{
    return qMax(0, qMin(maxWidth, viewport()->width() - 2 * kSideMargin));
}

int ThreadView::columnX() const
{
    return (viewport()->width() - columnWidth()) / 2;
}

quint64 ThreadView::lookKey() const
{
    const ThemeData &look = theme::current();
    return qHashMulti(0, look.isDark(), look.text.rgba(), look.bx.userBubble.rgba(), L10nX::language(),
                      bodyFont().toString());
}

std::shared_ptr<RowLayout> ThreadView::layoutFor(int row)
{
    const ChatMessage *m = m_model->message(row);
    if (!m)
        return nullptr;
    const int width = columnWidth();
    const quint64 key = qHashMulti(0, m_model->key(row), width, lookKey());
    if (std::shared_ptr<RowLayout> *hit = m_layouts.object(key))
        return *hit;
    std::unique_ptr<MarkdownDocument> staged;
    if (m_staged && m_stagedKey == m_model->key(row) && m_stagedWidth == width && m_stagedLook == lookKey())
        staged = std::move(m_staged);
    auto built = buildLayout(*m, width, copyPixmap().deviceIndependentSize().toSize(), std::move(staged));
    m_layouts.insert(key, new std::shared_ptr<RowLayout>(built));
    return built;
}

QPixmap ThreadView::copyPixmap()
{
    // The copy button drawn once per look from a real one, so painted rows match the live row.
    const quint64 look = lookKey();
    if (m_copyPixmap.isNull() || m_copyLook != look) {
        std::unique_ptr<QToolButton> b(makeCopyButton(QString(), nullptr));
        b->setAttribute(Qt::WA_DontShowOnScreen);
        b->setLayoutDirection(layoutDirection());
        b->resize(b->sizeHint());
        b->ensurePolished();
        b->resize(b->sizeHint());
        m_copyPixmap = b->grab();
        m_copyLook = look;
    }
    return m_copyPixmap;
}

void ThreadView::measureVisible()
{
    for (int pass = 0; pass < 6; ++pass) {
        if (m_topsValid < m_rows.size() || m_tops.size() != m_rows.size() + 1)
            updateTops(m_topsValid);
        const int n = int(m_rows.size());
        const int top = verticalScrollBar()->value();
        const int bottom = top + viewport()->height() + 200;
        const int first = qBound(0, rowAt(0), qMax(0, n - 1));
        const int anchorOffset = n > 0 ? top - m_tops[first] : 0;
        bool changed = false;
        for (int r = first; r < n && m_tops[r] < bottom; ++r) {
            if (m_rows[r].height >= 0 || !m_model->message(r))
                continue;
            const std::shared_ptr<RowLayout> layout = layoutFor(r);
            m_rows[r].height = layout ? layout->height : 0;
            invalidateFrom(r);
            changed = true;
        }
        // Following: the rows at the end count, so make sure the last screenful is exact too.
        if (!changed && m_follow->following() && n > 0) {
            int r = n - 1;
            int acc = 0;
            while (r >= 0 && acc < viewport()->height() + 200) {
                if (m_rows[r].height < 0 && m_model->message(r)) {
                    m_rows[r].height = layoutFor(r)->height;
                    invalidateFrom(r);
                    changed = true;
                }
                acc += heightOf(r);
                --r;
            }
        }
        if (!changed)
            break;
        updateTops(m_topsValid);
        const int total = m_tops.isEmpty() ? 0 : m_tops.last();
        verticalScrollBar()->setRange(0, qMax(0, total - viewport()->height()));
        if (!m_follow->following() && n > 0)
            verticalScrollBar()->setValue(m_tops[first] + anchorOffset);
    }
}

void ThreadView::layoutNow()
{
    // Asked for now: the rest of a held answer is built at once.
    releaseHeld();
    layOut();
}

void ThreadView::layOut()
{
    m_frame.stop();
    m_layoutPending = false;
    const int width = columnWidth();
    const quint64 look = lookKey();
    if (width != m_laidWidth || look != m_laidLook) {
        // Another width, theme or language: every message is laid out afresh when seen.
        for (int i = 0; i < m_rows.size(); ++i)
            if (m_model->message(i))
                m_rows[i].height = -1;
        m_laidWidth = width;
        m_laidLook = look;
        invalidateFrom(0);
        if (m_liveRow >= 0)
            detachLive();
    }
    syncWidgets();
    orderFocus();
    updateTops(qMin(m_topsValid, int(m_rows.size())));
    const int total = m_tops.last();
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, qMax(0, total - viewport()->height()));
    measureVisible();
    if (m_openAtEnd) {
        m_openAtEnd = false;
        bar->setValue(bar->maximum());
        measureVisible();
    }
    placeWidgets();
    // Only what moved or changed is painted again: while a run streams, the rows below its trace.
    if (m_repaintFrom != std::numeric_limits<int>::max()) {
        const int top = m_tops[qBound(0, m_repaintFrom, int(m_rows.size()))] - bar->value();
        viewport()->update(QRect(0, qMax(0, top), viewport()->width(), viewport()->height()));
    }
    m_repaintFrom = std::numeric_limits<int>::max();
}

QWidget *ThreadView::makeRowWidget(int row)
{
    switch (m_model->row(row).kind) {
    case RowKind::runTrace: {
        if (!m_trace) {
            m_trace = new RunTrace(viewport());
            connect(m_trace, &RunTrace::toggled, m_model, &ThreadModel::toggleTrace);
            m_trace->installEventFilter(this);
            m_traceRun = nullptr;
        }
        if (m_traceRun != m_run || m_traceLogs != m_showLogs || (!m_trace->child() && m_traceFactory)) {
            m_traceRun = m_run;
            m_traceLogs = m_showLogs;
            m_trace->setChild(m_traceFactory && m_run ? m_traceFactory(m_run, m_showLogs, m_trace) : nullptr);
            if (QWidget *child = m_trace->child())
                child->installEventFilter(this);
        }
        const ThreadModel::Trace t = m_model->trace();
        m_trace->setState(t.live, t.steps, m_model->traceOpen());
        return m_trace;
    }
    case RowKind::stopped: {
        if (!m_stopped) {
            m_stopped = new StoppedMarker(viewport());
            connect(m_stopped, &StoppedMarker::runAgain, this, &ThreadView::runAgainRequested);
            m_stopped->installEventFilter(this);
        }
        const ThreadModel::Stopped s = m_model->stopped();
        m_stopped->setState(s.prompt, s.canRunAgain);
        return m_stopped;
    }
    case RowKind::approval: {
        if (!m_approval || m_approvalRun != m_run) {
            delete m_approval;
            m_approvalRun = m_run;
            m_approval = m_approvalFactory && m_run ? m_approvalFactory(m_run, viewport()) : nullptr;
            if (m_approval) {
                m_approval->setParent(viewport());
                m_approval->installEventFilter(this);
            }
        }
        return m_approval;
    }
    case RowKind::message:
        break;
    }
    return nullptr;
}

void ThreadView::syncWidgets()
{
    bool trace = false;
    bool stopped = false;
    bool approval = false;
    const int n = int(m_rows.size());
    const int width = columnWidth();
    // Only the last rows are widget rows.
    for (int r = n - 1; r >= 0 && r >= n - 4; --r) {
        const RowKind kind = m_model->row(r).kind;
        if (kind == RowKind::message)
            continue;
        trace = trace || kind == RowKind::runTrace;
        stopped = stopped || kind == RowKind::stopped;
        approval = approval || kind == RowKind::approval;
        QWidget *w = makeRowWidget(r);
        // Asking a widget for its height lays it out: only after it asked for a layout itself.
        if (!m_widgetsDirty && m_rows[r].height >= 0)
            continue;
        int h = 0;
        if (w) {
            if (QLayout *l = w->layout())
                l->activate();
            h = w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
        }
        if (h != m_rows[r].height) {
            m_rows[r].height = h;
            invalidateFrom(r);
        }
    }
    m_widgetsDirty = false;
    if (!trace && m_trace) {
        delete m_trace;
        m_traceRun = nullptr;
    }
    if (!stopped && m_stopped)
        delete m_stopped;
    if (!approval && m_approval) {
        delete m_approval;
        m_approvalRun = nullptr;
    }
}

QWidget *ThreadView::rowWidget(int row) const
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    switch (m_model->row(row).kind) {
    case RowKind::runTrace:
        return m_trace;
    case RowKind::stopped:
        return m_stopped;
    case RowKind::approval:
        return m_approval;
    case RowKind::message:
        break;
    }
    return nullptr;
}

void ThreadView::placeWidgets()
{
    const int n = int(m_rows.size());
    for (int r = n - 1; r >= 0 && r >= n - 4; --r) {
        if (QWidget *w = rowWidget(r)) {
            w->setGeometry(QRect(columnX(), m_tops[r] - verticalScrollBar()->value(), columnWidth(), m_rows[r].height));
            w->show();
        }
    }
    if (m_liveRow >= 0 && m_liveLayout) {
        if (m_liveText)
            m_liveText->setGeometry(toViewport(m_liveRow, m_liveLayout->text));
        int image = 0;
        for (const QPointer<QWidget> &c : std::as_const(m_liveControls)) {
            if (!c)
                continue;
            if (c->objectName() == QLatin1String("copyAnswer"))
                c->setGeometry(toViewport(m_liveRow, m_liveLayout->copy));
            else if (image < m_liveLayout->images.size())
                c->setGeometry(toViewport(m_liveRow, m_liveLayout->images.at(image++)));
        }
    }
    placeJump();
}

void ThreadView::placeJump()
{
    setAccessibleName(tx(QStringLiteral("thread_label")));
    const QRect vp = viewport()->geometry();
    m_jump->move(vp.center().x() - m_jump->width() / 2, vp.bottom() - m_jump->height() - 12);
    const ThemeData &look = theme::current();
    m_jump->setToolTip(tx(QStringLiteral("jump_to_latest")));
    m_jump->setAccessibleName(tx(QStringLiteral("jump_to_latest")));
    const QString sheet = (QStringLiteral("QToolButton { background: %1; border: 1px solid %2; border-radius: 20px; }"
                                          " QToolButton:focus { border-color: %3; }")
                               .arg(theme::cssColor(look.scheme.surface), theme::cssColor(look.bx.border),
                                    theme::cssColor(theme::seedColor())));
    if (m_jump->styleSheet() != sheet)
        m_jump->setStyleSheet(sheet);
    m_jump->raise();
}

QRect ThreadView::mirrored(const QRect &r) const
{
    if (layoutDirection() != Qt::RightToLeft)
        return r;
    return QRect(columnWidth() - r.x() - r.width(), r.y(), r.width(), r.height());
}

QRect ThreadView::toViewport(int row, const QRect &inColumn) const
{
    if (inColumn.isNull() || row < 0 || row >= m_rows.size())
        return {};
    return mirrored(inColumn).translated(columnX(), m_tops[row] - verticalScrollBar()->value());
}

QRect ThreadView::rowRect(int row) const
{
    if (row < 0 || row >= m_rows.size() || m_tops.size() != m_rows.size() + 1)
        return {};
    return QRect(columnX(), m_tops[row] - verticalScrollBar()->value(), columnWidth(), heightOf(row));
}

int ThreadView::rowAt(int y) const
{
    if (m_rows.isEmpty() || m_tops.size() != m_rows.size() + 1)
        return -1;
    const int at = y + verticalScrollBar()->value();
    const auto it = std::upper_bound(m_tops.cbegin(), m_tops.cend(), at);
    const int row = int(it - m_tops.cbegin()) - 1;
    return row >= 0 && row < m_rows.size() ? row : (at < 0 ? 0 : -1);
}

QRect ThreadView::textRect(int row)
{
    const auto layout = layoutFor(row);
    return layout && layout->doc ? toViewport(row, layout->text) : QRect();
}

QList<QRect> ThreadView::imageRects(int row)
{
    QList<QRect> out;
    if (const auto layout = layoutFor(row))
        for (const QRect &r : layout->images)
            out.append(toViewport(row, r));
    return out;
}

QRect ThreadView::copyRect(int row)
{
    const auto layout = layoutFor(row);
    return layout ? toViewport(row, layout->copy) : QRect();
}

QList<QPair<QString, bool>> ThreadView::chips(int row) const
{
    QList<QPair<QString, bool>> out;
    if (const ChatMessage *m = m_model->message(row))
        if (m->role != QLatin1String("user"))
            for (const ChipPaint &chip : chipsFor(*m))
                out.append({chip.text, chip.green});
    return out;
}

QString ThreadView::plainText(int row)
{
    const ChatMessage *m = row >= 0 && row < m_model->rowCount() ? m_model->message(row) : nullptr;
    if (!m)
        return {};
    if (m->role == QLatin1String("user"))
        return m->content;
    const auto layout = layoutFor(row);
    // The document ends its last block with a break that is not part of the text.
    return layout && layout->doc ? text::trimmed(layout->doc->toPlainText()) : QString();
}

QString ThreadView::spokenText(int row)
{
    const ChatMessage *m = row >= 0 && row < m_model->rowCount() ? m_model->message(row) : nullptr;
    if (!m)
        return {};
    const QString author = tx(m->role == QLatin1String("user") ? QStringLiteral("author_you")
                                                               : QStringLiteral("author_agent"));
    const QString text = plainText(row);
    return text.isEmpty() ? author : author + QStringLiteral(": ") + text;
}

QAccessibleInterface *ThreadView::accessibleItem(int row)
{
    if (row < 0 || row >= m_model->rowCount() || !m_model->message(row))
        return nullptr;
    if (const auto it = m_accessItems.constFind(row); it != m_accessItems.cend())
        if (QAccessibleInterface *face = QAccessible::accessibleInterface(*it))
            return face;
    auto *face = new MessageItemAccessible(this, row);
    m_accessItems.insert(row, QAccessible::registerAccessibleInterface(face));
    return face;
}

QList<QWidget *> ThreadView::liveWidgets() const
{
    QList<QWidget *> out;
    if (m_liveText)
        out.append(m_liveText);
    for (const QPointer<QWidget> &c : m_liveControls)
        if (c)
            out.append(c);
    return out;
}

void ThreadView::dropAccessItems(int from)
{
    for (auto it = m_accessItems.begin(); it != m_accessItems.end();) {
        if (it.key() >= from) {
            QAccessible::deleteAccessibleInterface(it.value());
            it = m_accessItems.erase(it);
        } else {
            ++it;
        }
    }
}

void ThreadView::announceAnswerEnd()
{
    // The answer is the last message when it is not the user's: its item is read out whole.
    for (int r = m_model->rowCount() - 1; r >= 0; --r)
        if (const ChatMessage *m = m_model->message(r)) {
            if (m->role == QLatin1String("user") || m_model->key(r) == m_announced)
                return;
            m_announced = m_model->key(r);
            QAccessibleEvent done(viewport(), QAccessible::Alert);
            done.setChild(r);
            accessibility::notify(&done);
            return;
        }
}

// ---- painting ----

QPixmap ThreadView::thumbnail(int row, int image)
{
    const quint64 key = qHashMulti(0, m_model->key(row), image, devicePixelRatioF());
    if (QPixmap *hit = m_thumbs.object(key))
        return *hit;
    QPixmap out;
    const ChatMessage *m = m_model->message(row);
    if (m && m->images && image < m->images->size()) {
        const QImage img = QImage::fromData(composer::decodeDataUrl(m->images->at(image)));
        const qreal dpr = devicePixelRatioF();
        const int side = int(thumbSize * dpr);
        out = QPixmap(side, side);
        out.fill(Qt::transparent);
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, side, side), 12 * dpr, 12 * dpr);
        p.setClipPath(clip);
        if (img.isNull()) {
            p.fillRect(QRect(0, 0, side, side), theme::bx().hover);
        } else {
            // Cropped to fill the square.
            const QImage scaled = img.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            p.drawImage(QPoint(0, 0), scaled,
                        QRect((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side));
        }
        p.end();
        out.setDevicePixelRatio(dpr);
    }
    m_thumbs.insert(key, new QPixmap(out));
    return out;
}

void ThreadView::paintRow(QPainter &p, int row, const RowLayout &layout, const QPoint &at, const QRect &exposed)
{
    const ThemeData &look = theme::current();
    const auto place = [&](const QRect &r) { return mirrored(r).translated(at); };
    for (int i = 0; i < layout.images.size(); ++i)
        p.drawPixmap(place(layout.images.at(i)).topLeft(), thumbnail(row, i));
    if (!layout.bubble.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(look.bx.userBubble);
        p.drawRoundedRect(place(layout.bubble), 14, 14);
    }
    if (layout.doc && !(row == m_liveRow && m_liveText)) {
        const QRect r = place(layout.text);
        p.save();
        p.translate(r.topLeft());
        // Only the part in view: a long answer's lines are shaped again on every paint.
        const QRectF clip = QRectF(0, 0, r.width(), r.height()).intersected(exposed.translated(-r.topLeft()));
        if (layout.markdown) {
            layout.markdown->draw(&p, clip);
            // The code blocks' copy buttons, drawn; the live row has real ones.
            const QIcon copy = glyphs::icon(Glyph::Copy, look.bx.muted, 16);
            for (const MarkdownDocument::CodeBlock &block : layout.markdown->codeBlocks()) {
                const QRectF button = MarkdownDocument::copyButtonRect(block.rect);
                if (button.intersects(clip))
                    copy.paint(&p, button.adjusted(4, 4, -4, -4).toRect());
            }
        } else {
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.palette = palette();
            ctx.palette.setColor(QPalette::Text, look.text);
            ctx.clip = clip;
            layout.doc->documentLayout()->draw(&p, ctx);
        }
        p.restore();
    }
    if (!layout.copy.isNull() && !(row == m_liveRow && !m_liveControls.isEmpty()))
        p.drawPixmap(place(layout.copy).topLeft(), copyPixmap());
    if (!layout.chips.isEmpty()) {
        p.setFont(chipFont());
        for (const ChipPaint &chip : layout.chips) {
            const QRect r = place(chip.rect);
            const QColor color = chip.green ? run_paint::successGreen() : look.bx.muted;
            p.setPen(QPen(look.bx.border, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2.0, r.height() / 2.0);
            const bool rtl = layoutDirection() == Qt::RightToLeft;
            const QRectF icon(rtl ? r.right() - 10 - 14 : r.x() + 10, r.y() + (r.height() - 14) / 2.0, 14, 14);
            paintChipIcon(p, chip.kind, icon, color);
            p.setPen(color);
            const QRect text = rtl ? QRect(r.x() + 10, r.y(), r.width() - 10 - 14 - 6 - 10, r.height())
                                   : QRect(r.x() + 10 + 14 + 6, r.y(), r.width() - 10 - 14 - 6 - 10, r.height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, chip.text);
        }
    }
}

void ThreadView::paintEvent(QPaintEvent *event)
{
    QPainter p(viewport());
    p.fillRect(event->rect(), theme::current().pageBackground);
    p.setRenderHint(QPainter::Antialiasing);
    if (m_rows.isEmpty() || m_tops.size() != m_rows.size() + 1)
        return;
    const int value = verticalScrollBar()->value();
    const int first = qMax(0, rowAt(event->rect().top()));
    for (int r = first; r < m_rows.size() && m_tops[r] - value < event->rect().bottom() + 1; ++r) {
        if (!m_model->message(r))
            continue;
        const std::shared_ptr<RowLayout> layout = layoutFor(r);
        if (layout)
            paintRow(p, r, *layout, QPoint(columnX(), m_tops[r] - value), event->rect());
    }
}

// ---- the live row ----

bool ThreadView::liveHeld() const
{
    if (m_liveText && (m_liveText->hasFocus() || m_liveText->textCursor().hasSelection()))
        return true;
    for (const QPointer<QWidget> &c : m_liveControls)
        if (c && c->hasFocus())
            return true;
    return false;
}

void ThreadView::attachLive(int row)
{
    if (row == m_liveRow && (row < 0 || m_model->key(row) == m_liveKey))
        return;
    detachLive();
    if (row < 0 || row >= m_model->rowCount() || !m_model->message(row))
        return;
    const std::shared_ptr<RowLayout> layout = layoutFor(row);
    if (!layout)
        return;
    m_liveRow = row;
    m_liveKey = m_model->key(row);
    m_liveLayout = layout;
    const ChatMessage message = *m_model->message(row);
    if (layout->markdown) {
        // The answer live: selectable, its links and code copy buttons working.
        auto *view = new MarkdownView(threadMarkdown(), viewport());
        view->setObjectName(QStringLiteral("liveAnswer"));
        view->setFrameShape(QFrame::NoFrame);
        QPalette pal = view->palette();
        pal.setColor(QPalette::Base, theme::current().pageBackground);
        view->setPalette(pal);
        view->setMarkdown(message.content);
        view->setAccessibleName(spokenText(row));
        connect(view, &MarkdownView::linkActivated, this, &ThreadView::tapLink);
        m_liveText = view;
        view->show();
    } else if (layout->doc) {
        auto *text = new LiveText(viewport());
        QPalette pal = palette();
        pal.setColor(QPalette::Text, theme::current().text);
        pal.setColor(QPalette::Base, layout->user ? theme::bx().userBubble : theme::current().pageBackground);
        text->setPalette(pal);
        text->setFont(bodyFont());
        text->setLineWrapColumnOrWidth(layout->text.width());
        text->setDocument(layout->doc);
        text->setAccessibleName(spokenText(row));
        // The document stays with the live text for as long as the live text lives.
        connect(text, &QObject::destroyed, this, [keep = layout] {});
        m_liveText = text;
        text->show();
    }
    for (int i = 0; i < layout->images.size(); ++i) {
        auto *hit = new ImageHit(viewport());
        hit->setObjectName(QStringLiteral("threadImage"));
        hit->setFocusPolicy(Qt::StrongFocus);
        hit->setAccessibleName(tx(QStringLiteral("open_image")));
        hit->setCursor(Qt::PointingHandCursor);
        connect(hit, &QAbstractButton::clicked, this, [this, row, i] { openImage(row, i); });
        m_liveControls.append(hit);
        hit->show();
    }
    if (!layout->copy.isNull()) {
        QToolButton *copy = makeCopyButton(message.content, viewport());
        m_liveControls.append(copy);
        copy->show();
    }
    placeWidgets();
    orderFocus();
    viewport()->update();
}

void ThreadView::orderFocus()
{
    // Widgets over the rows enter the window's Tab chain where they were made, mostly at its end.
    // Tab reaches them inside the thread instead: after the view, row by row, the jump button last.
    struct Stop {
        QWidget *widget;
        int row;
    };
    QList<Stop> stops;
    bool together = true;
    bool leftView = false;
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (w->focusPolicy() == Qt::NoFocus)
            continue;
        if (!isAncestorOf(w)) {
            leftView = true;
            continue;
        }
        together = together && !leftView;
        QWidget *top = w;
        while (top->parentWidget() && top->parentWidget() != viewport() && top->parentWidget() != this)
            top = top->parentWidget();
        int row = -1;
        if (top == m_jump) {
            row = std::numeric_limits<int>::max();
        } else if (top->parentWidget() == viewport()) {
            row = m_liveRow;
            for (int r = 0; r < m_model->rowCount(); ++r)
                if (rowWidget(r) == top)
                    row = r;
        }
        stops.append({w, row});
    }
    const auto byRow = [](const Stop &a, const Stop &b) { return a.row < b.row; };
    if (together && std::is_sorted(stops.cbegin(), stops.cend(), byRow))
        return;
    std::stable_sort(stops.begin(), stops.end(), byRow);
    QWidget *previous = this;
    for (const Stop &stop : std::as_const(stops)) {
        QWidget::setTabOrder(previous, stop.widget);
        previous = stop.widget;
    }
}

void ThreadView::detachLive()
{
    if (m_liveText) {
        m_liveText->hide();
        m_liveText->deleteLater();
    }
    for (const QPointer<QWidget> &c : std::as_const(m_liveControls))
        if (c) {
            c->hide();
            c->deleteLater();
        }
    m_liveControls.clear();
    m_liveText = nullptr;
    m_liveLayout.reset();
    m_liveRow = -1;
    m_liveKey = 0;
    viewport()->update();
}

// ---- actions ----

void ThreadView::tapLink(const QString &target, const QString &text)
{
    if (target.isEmpty())
        return;
    const QPointer<ThreadView> self(this);
    chat_page::Snack snack = [self](const QString &message) {
        if (self)
            Q_EMIT self->snackRequested(message);
    };
    async::spawn(chat_page::openTappedLink(std::move(snack), target, text, m_download, m_workspace));
}

void ThreadView::openImage(int row, int image)
{
    const ChatMessage *m = m_model->message(row);
    if (m && m->images && image >= 0 && image < m->images->size())
        chat_page::showImagePreview(this, m->images->at(image));
}

void ThreadView::copyAnswer(int row)
{
    if (const ChatMessage *m = m_model->message(row))
        QGuiApplication::clipboard()->setText(m->content);
}

// ---- events ----

void ThreadView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    layOut();
}

void ThreadView::scrollContentsBy(int dx, int dy)
{
    // First whether this move lets go of the end or takes hold of it, read from the bar as it is
    // now: measuring the rows below may move the bar again (to a new end while following) before
    // this move's signal reaches anyone else, whose value would then read as the user moving up.
    // A user who scrolled up is measured in place, not pulled to the end.
    m_follow->onScroll(verticalScrollBar()->value(), verticalScrollBar()->maximum());
    // Moves what is painted and the widgets over it; only the uncovered strip is painted anew.
    viewport()->scroll(dx, dy);
    if (!m_layoutPending)
        measureVisible();
    placeWidgets();
}

bool ThreadView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        const auto *e = static_cast<QMouseEvent *>(event);
        if (!liveHeld()) {
            const int row = rowAt(int(e->position().y()));
            attachLive(row >= 0 && m_model->message(row) ? row : -1);
        }
        break;
    }
    case QEvent::Leave:
        if (!liveHeld())
            detachLive();
        break;
    case QEvent::MouseButtonRelease: {
        // A click on a painted part: a thumbnail, the copy button or a link.
        const auto *e = static_cast<QMouseEvent *>(event);
        const QPoint pos = e->position().toPoint();
        const int row = rowAt(pos.y());
        if (row < 0 || !m_model->message(row))
            break;
        const QList<QRect> images = imageRects(row);
        for (int i = 0; i < images.size(); ++i)
            if (images.at(i).contains(pos)) {
                openImage(row, i);
                return true;
            }
        if (copyRect(row).contains(pos)) {
            copyAnswer(row);
            return true;
        }
        const QRect text = textRect(row);
        const std::shared_ptr<RowLayout> layout = layoutFor(row);
        if (text.contains(pos) && layout && layout->markdown) {
            const QPointF at = QPointF(pos - text.topLeft());
            for (const MarkdownDocument::CodeBlock &block : layout->markdown->codeBlocks())
                if (MarkdownDocument::copyButtonRect(block.rect).contains(at)) {
                    QGuiApplication::clipboard()->setText(block.code);
                    return true;
                }
            if (const auto link = layout->markdown->linkAt(at)) {
                tapLink(link->target, link->text);
                return true;
            }
        }
        break;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void ThreadView::keyPressEvent(QKeyEvent *event)
{
    // Up and Down make the previous or next message live and hand it the focus.
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        const int n = m_model->rowCount();
        int row = m_liveRow >= 0 ? m_liveRow : (event->key() == Qt::Key_Up ? n : -1);
        const int step = event->key() == Qt::Key_Up ? -1 : 1;
        for (row += step; row >= 0 && row < n; row += step)
            if (m_model->message(row))
                break;
        if (row >= 0 && row < n) {
            const QRect r = rowRect(row);
            if (r.top() < 0)
                verticalScrollBar()->setValue(verticalScrollBar()->value() + r.top());
            else if (r.bottom() > viewport()->height())
                verticalScrollBar()->setValue(verticalScrollBar()->value() + r.bottom() - viewport()->height());
            attachLive(row);
            if (m_liveText)
                m_liveText->setFocus();
            else if (!m_liveControls.isEmpty() && m_liveControls.first())
                m_liveControls.first()->setFocus();
            return;
        }
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void ThreadView::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange
        || event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::LanguageChange) {
        m_copyPixmap = QPixmap();
        m_thumbs.clear();
        if (m_trace)
            m_trace->retranslate();
        scheduleLayout();
    }
    QAbstractScrollArea::changeEvent(event);
}

bool ThreadView::eventFilter(QObject *watched, QEvent *event)
{
    // A row widget whose content changed (the live trace while streaming, asked first through its
    // events' view). When its height changes, the rows are placed now: the window may paint before
    // the request climbs to the row itself, and a card kept at its old height shows its last lines
    // cut off. Anything else waits for the frame.
    if (event->type() == QEvent::LayoutRequest) {
        QWidget *row = nullptr;
        if (watched == m_trace || watched == m_stopped || watched == m_approval)
            row = static_cast<QWidget *>(watched);
        else if (m_trace && watched == m_trace->child())
            row = m_trace;
        if (row) {
            m_widgetsDirty = true;
            const int wanted = row->hasHeightForWidth() ? row->heightForWidth(row->width()) : row->sizeHint().height();
            if (row->isVisible() && wanted != row->height())
                layOut();
            else
                scheduleLayout();
        }
    }
    return QAbstractScrollArea::eventFilter(watched, event);
}

#include "moc_thread_view.cpp"
