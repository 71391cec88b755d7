/*
 * Shows the empty thread: a drawn tile, a title, a subtitle and one card per starter, in a scroll
 * area with a centred column. Clicking a card emits starterChosen with that starter's translated
 * prompt. retranslate rewrites every text and has each card recompute its height from its wrapped
 * description. It also resets the column count so placeCards lays out the grid again. resizeEvent
 * calls placeCards too, which regrids only when the column count switches between one and two.
 */
#include "ui/chat/thread_empty_state.h"

#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QColor>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

namespace {

// A starter's name builds its translation keys and its card's object name.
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
    // For explore and _title this gives starter_explore_title.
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
        // placeCards' two-column threshold assumes this 288-pixel width.
        setFixedWidth(288);
        setAttribute(Qt::WA_Hover);
    }
    QString prompt() const { return L10nX::tr(starterKey(m_starter.name, "_prompt")); }
    void retranslate()
    {
        setText(L10nX::tr(starterKey(m_starter.name, "_title")));
        setAccessibleName(text());
        setAccessibleDescription(L10nX::tr(starterKey(m_starter.name, "_desc")));
        const QFontMetrics fm(theme::current().font(TextRole::BodySmall));
        // The description is measured at the card width less 24, in a 1000-high box so the wrapped
        // height is not cut short.
        const int descH =
            fm.boundingRect(QRect(0, 0, width() - 24, 1000), Qt::TextWordWrap, accessibleDescription()).height();
        // Top padding 14, icon 32, gap 8, title 20, description and bottom 14, never below 92: a
        // 36-pixel description gives 124.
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
        // Focus shows as a 2-pixel seed-colour border, otherwise a 1-pixel theme border.
        p.setPen(QPen(hasFocus() ? theme::seedColor() : look.bx.border, hasFocus() ? 2 : 1));
        p.setBrush(underMouse() ? look.bx.hover : look.scheme.surface);
        p.drawRoundedRect(box, 12, 12);
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The icon square sits at the reading start: in right to left a 288-wide card puts it at x
        // 242.
        QRect square(rtl ? width() - 14 - 32 : 14, 14, 32, 32);
        QColor tint = theme::seedColor();
        tint.setAlphaF(0.14);
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawRoundedRect(square, 8, 8);
        // The glyph paints into the square inset by 7, an 18-pixel box matching its size.
        glyphs::icon(m_starter.icon, theme::seedColor(), 18).paint(&p, square.adjusted(7, 7, -7, -7));
        // The title and description span the width less 14 on each side, so direction changes only
        // their alignment, through AlignLeading.
        const QRect title(14, 14 + 32 + 8, width() - 28, 20);
        p.setPen(look.text);
        QFont tf = look.font(TextRole::TitleSmall);
        p.setFont(tf);
        p.drawText(title, Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine, text());
        p.setFont(look.font(TextRole::BodySmall));
        p.setPen(look.bx.muted);
        // The description starts 2 pixels under the title and ends 14 above the bottom, the same
        // padding retranslate's height allows.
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
    // The pixmap is sized in device pixels and tagged with the ratio, so it draws at 64 logical
    // pixels and stays sharp on dense screens.
    QPixmap pix(QSize(s, s) * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QPainter p(&pix);
    p.setRenderHint(QPainter::Antialiasing);
    // The gradient runs diagonally from the seed colour to a fixed second colour.
    QLinearGradient g(0, 0, s, s);
    g.setColorAt(0, theme::seedColor());
    g.setColorAt(1, QColor(0x7C, 0x3A, 0xED));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 0, s, s), 16, 16);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(Qt::NoBrush);
    // A 24-pixel outline centred in the tile, a 10-pixel square inside it, then three 6-pixel
    // strokes on each side at 25, 32 and 39.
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
    scroll_focus::follow(this);
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("emptyStatePage"));
    auto *outer = new QHBoxLayout(page);
    outer->setContentsMargins(12, 24, 12, 24);
    auto *column = new QWidget(page);
    column->setMaximumWidth(620);
    auto *col = new QVBoxLayout(column);
    col->setSpacing(10);
    // Stretches of 1 above and 2 below put the content about a third of the way down when there is
    // spare height.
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
    // The box owns the grid; placeCards fetches it back and adds the cards there, not here.
    new QGridLayout(m_cardBox);
    for (const Starter &s : kStarters) {
        auto *card = new StarterCard(s, m_cardBox);
        // The prompt is read at click time, so it follows the current language.
        connect(card, &QAbstractButton::clicked, this, [this, card] { Q_EMIT starterChosen(card->prompt()); });
        m_cards.append(card);
    }
    col->addWidget(m_cardBox, 0, Qt::AlignHCenter);
    col->addStretch(2);
    outer->addStretch(1);
    // Stretch 100 against 1 and 1 gives the column nearly all the width up to its 620 cap; the
    // side stretches then centre it.
    outer->addWidget(column, 100);
    outer->addStretch(1);
    setWidget(page);
    retranslate();
}

void ThreadEmptyState::retranslate()
{
    setAccessibleName(L10nX::tr(QStringLiteral("empty_title")));
    m_title->setText(L10nX::tr(QStringLiteral("empty_title")));
    m_subtitle->setText(L10nX::tr(QStringLiteral("empty_subtitle")));
    for (QAbstractButton *card : m_cards)
        static_cast<StarterCard *>(card)->retranslate();
    // Zeroing the column count makes placeCards run past its early return.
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
    // Two columns need two 288 cards, the grid's 12 spacing, the page's 24 of side margins and 20
    // more: 632 pixels of viewport.
    const int columns = viewport()->width() >= 2 * 288 + 12 + 24 + 20 ? 2 : 1;
    // An unchanged count returns early, so ordinary resizes do not rebuild the grid.
    if (columns == m_columns)
        return;
    m_columns = columns;
    auto *grid = static_cast<QGridLayout *>(m_cardBox->layout());
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(12);
    for (int i = 0; i < m_cards.size(); ++i) {
        grid->removeWidget(m_cards.at(i));
        // Cards fill rows first: with two columns card 3 goes to row 1, column 1; with one column
        // it goes to row 3.
        grid->addWidget(m_cards.at(i), i / columns, i % columns);
    }
}

#include "moc_thread_empty_state.cpp"
