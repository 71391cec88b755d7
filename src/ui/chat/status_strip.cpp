/*
 * Paints the title bar's status chips, keeping one chip widget for each chip that status_chips
 * computes. StatusStrip::redraw builds a Shield from the sovereignty store and asks
 * status_chips::chips for the list, using the server's features and mentor. It then grows or
 * shrinks its widget list to match and hands each widget its chip. redraw runs on construction and
 * on flag, sovereignty and language changes. StatusChip works out its colours with chipColors at
 * every paint, against the current page background.
 */
#include "ui/chat/status_strip.h"

#include "chat/server_status.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/state/sovereignty.h"
#include "ui/kit/theme.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSpacerItem>

namespace {

// Dot diameter and horizontal padding in pixels; sizeHint and paintEvent both use them, plus a
// fixed 6-pixel gap between dot and text.
constexpr int kDot = 6;
constexpr int kPadH = 8;
constexpr int kGap = 6;       // between chips
constexpr int kTrailing = 12; // after the last

} // namespace

StatusChip::StatusChip(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusChip"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont StatusChip::chipFont() const
{
    QFont f = font();
    f.setPixelSize(11);
    f.setWeight(QFont::DemiBold);
    // Arabic letters join: no spacing between them.
    if (!strings::isRightToLeft(L10nX::language()))
        f.setLetterSpacing(QFont::AbsoluteSpacing, 0.3);
    return f;
}

namespace status_strip {

status_chips::ToneColors chipColors(status_chips::Tone tone, const ThemeData &t)
{
    // Muted chips are built from the theme's own muted and hover colours and are returned
    // untouched.
    status_chips::ToneColors c = status_chips::colorsOf(tone, t.bx.muted.rgba(), t.bx.hover.rgba());
    if (tone == status_chips::Tone::muted)
        return c;
    const QColor bar = t.pageBackground;
    // tintedText returns the colour unchanged where it reads. Its 20/255 matches the fill alpha
    // set below, so contrast is judged on the chip's fill. When the text changes, the border and
    // fill are rebuilt from it at alpha 64 and 20.
    const QColor text = theme::tintedText(QColor::fromRgba(c.text), bar, 20 / 255.0);
    if (text.rgba() != QColor::fromRgba(c.text).rgba()) {
        c.text = text.rgba();
        QColor border = text;
        border.setAlpha(64);
        c.border = border.rgba();
        QColor fill = text;
        fill.setAlpha(20);
        c.fill = fill.rgba();
    }
    // The dot is checked for every non-muted tone, whether or not the text changed, at the
    // large-contrast ratio.
    c.dot = theme::readableOn(QColor::fromRgba(c.dot), bar, theme::kLargeContrast).rgba();
    return c;
}

} // namespace status_strip

void StatusChip::setChip(const status_chips::Chip &chip)
{
    m_chip = chip;
    // The object name carries the chip's name, so each chip widget can be found by it.
    setObjectName(QStringLiteral("statusChip_") + chip.name);
    setToolTip(chip.tooltip);
    setAccessibleName(chip.text);
    setAccessibleDescription(chip.tooltip);
    // sizeHint depends on the text width, so the layout must query it again before the repaint.
    updateGeometry();
    update();
}

QSize StatusChip::sizeHint() const
{
    const QFontMetrics fm(chipFont());
    // Width is padding, dot, 6-pixel gap, text and padding: 50 px of text gives 8+6+6+50+8 = 78.
    // Height is the font's plus 8.
    return {kPadH + kDot + 6 + fm.horizontalAdvance(m_chip.text) + kPadH, fm.height() + 8};
}

void StatusChip::paintEvent(QPaintEvent *)
{
    // Colours come from the current theme at every paint, so a theme switch shows at the next
    // repaint without another setChip.
    const status_chips::ToneColors tone = status_strip::chipColors(m_chip.tone, theme::current());
    const auto color = [](quint32 argb) { return QColor::fromRgba(argb); };
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on whole pixels instead of across two.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(color(tone.border), 1));
    p.setBrush(color(tone.fill));
    p.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // In right to left the dot moves to the right edge: a 78-wide chip puts it at 78-8-6 = 64.
    const qreal dotX = rtl ? width() - kPadH - kDot : kPadH;
    p.setPen(Qt::NoPen);
    p.setBrush(color(tone.dot));
    p.drawEllipse(QRectF(dotX, (height() - kDot) / 2.0, kDot, kDot));
    p.setPen(color(tone.text));
    p.setFont(chipFont());
    // The text rectangle is the same width either way and sits on the side away from the dot;
    // AlignLeading starts the text on the reading side.
    const QRect textRect = rtl ? QRect(kPadH, 0, width() - 2 * kPadH - kDot - 6, height())
                               : QRect(kPadH + kDot + 6, 0, width() - 2 * kPadH - kDot - 6, height());
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, m_chip.text);
}

// ---------------------------------------------------------------------------------------------

StatusStrip::StatusStrip(ServerStatus *status, SovereigntyStore *sovereignty, QWidget *parent)
    : QWidget(parent), m_status(status), m_sovereignty(sovereignty)
{
    setObjectName(QStringLiteral("statusStrip"));
    // Reparenting ties the status object's lifetime to the strip.
    m_status->setParent(this);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(kGap);
    // The spacer stays last in the row; new chips are inserted before it.
    m_tail = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    m_row->addItem(m_tail);
    connect(m_status, &ServerStatus::flagsChanged, this, &StatusStrip::redraw);
    if (m_sovereignty)
        connect(m_sovereignty, &SovereigntyStore::changed, this, &StatusStrip::redraw);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &StatusStrip::redraw);
    redraw();
}

void StatusStrip::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Asked once: later shows find the flags loaded or loading.
    async::spawn(m_status->loadFlags());
}

void StatusStrip::redraw()
{
    status_chips::Shield shield;
    // QPointer gives null once the store is gone, and the shield then keeps its defaults, as when
    // no store was given.
    if (const SovereigntyStore *s = m_sovereignty.data()) {
        shield.manifest = s->manifest().has_value();
        shield.egressed = s->egressed();
        shield.egressTools = s->egressTools();
        shield.unobservableTools = s->unobservableTools();
        shield.attestable = s->attestable();
        shield.modelLocal = s->modelLocal();
    }
    m_shown = status_chips::chips(m_status->features(), m_status->mentor(), shield, L10nX::fn());
    // Widgets are reused by position. Extras at the end are deleted, and missing ones are inserted
    // at index m_widgets.size(), which keeps them ahead of the spacer.
    while (m_widgets.size() > m_shown.size())
        delete m_widgets.takeLast();
    while (m_widgets.size() < m_shown.size()) {
        auto *chip = new StatusChip(this);
        m_row->insertWidget(int(m_widgets.size()), chip);
        chip->show(); // at once, not when the layout gets to it
        m_widgets.append(chip);
    }
    for (int i = 0; i < m_shown.size(); ++i)
        m_widgets.at(i)->setChip(m_shown.at(i));
    // Nothing to show takes no room; otherwise a wider gap follows the last chip.
    m_tail->changeSize(m_shown.isEmpty() ? 0 : kTrailing - kGap, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    // changeSize alone does not relayout; invalidate makes the layout take up the spacer's new
    // size.
    m_row->invalidate();
    updateGeometry();
}

void StatusStrip::changeEvent(QEvent *event)
{
    // Chips read the theme and direction only while painting, so palette and direction changes
    // need just a repaint.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LayoutDirectionChange)
        for (StatusChip *chip : std::as_const(m_widgets))
            chip->update();
    QWidget::changeEvent(event);
}
