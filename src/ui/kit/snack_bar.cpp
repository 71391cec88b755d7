/*
 * Shows short notices one at a time, from a queue, in a bar over the host widget. post merges a
 * repeat of the shown or last queued notice into a count, and queues anything else; showNext takes
 * the next entry or hides the bar; present fills the labels, starts the timer, then places and
 * announces the bar. When the timer ends the bar moves on, unless the user is engaged with it or a
 * persistent notice has nothing waiting behind it; hurry shortens a stay once others wait. Event
 * filters on the host, the anchor and the window keep the bar placed and let Escape dismiss it,
 * and coverChanged reports how far the bar reaches above the anchor's top.
 */
#include "ui/kit/snack_bar.h"

#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>

namespace {

constexpr int kSideMargin = 16;
constexpr int kGap = 8;     // between the bar and its anchor
constexpr int kBottom = 24; // from the host's bottom edge without an anchor
constexpr int kMinWidth = 240;
// How often an engaged bar checks again whether the user has left it.
constexpr int kEngagedRetryMs = 1'000;

// At most `maxLines` lines of the text as it wraps at `width` (anywhere inside a word too long
// for a line); when more would follow, the last line ends with an ellipsis.
QString fitLines(const QString &text, const QFont &font, int width, int maxLines)
{
    QString flat = text;
    // Hard breaks become line separators, so QTextLayout breaks there while the text stays one
    // paragraph.
    flat.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    int lastStart = 0;
    bool more = false;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(qMax(1, width));
        // A valid line after maxLines lines means that text remains beyond them.
        if (lines.size() == maxLines) {
            more = true;
            break;
        }
        lastStart = line.textStart();
        lines.append(
            flat.mid(line.textStart(), line.textLength()).replace(QChar::LineSeparator, QLatin1Char(' ')).trimmed());
    }
    layout.endLayout();
    if (more && !lines.isEmpty()) {
        // The last kept line is rebuilt from its start through all the remaining text, flattened
        // to one line, so elidedText cuts it at the width.
        const QString rest = flat.mid(lastStart).replace(QChar::LineSeparator, QLatin1Char(' ')).simplified();
        const QString cut = QFontMetrics(font).elidedText(rest, Qt::ElideRight, qMax(1, width));
        // elidedText adds no ellipsis when the flattened rest fits the width, as after a hard
        // break; one is appended so the cut still shows.
        lines.last() = cut.endsWith(QChar(0x2026)) ? cut : cut + QChar(0x2026);
    }
    return lines.join(QLatin1Char('\n'));
}

// Screen readers take the bar for an alert, which they speak when it appears.
QAccessibleInterface *snackAccessible(const QString &key, QObject *object)
{
    // Only widgets of the SnackBar class get the alert role; returning null leaves every other key
    // to Qt's own factories.
    if (key == QLatin1String("SnackBar") && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::AlertMessage);
    return nullptr;
}

} // namespace

SnackBar::SnackBar(QWidget *host) : QWidget(host), m_host(host)
{
    // The factory is installed once per process, by the first bar built.
    static const bool factory = [] {
        QAccessible::installFactory(snackAccessible);
        return true;
    }();
    Q_UNUSED(factory);
    setObjectName(QStringLiteral("snackBar"));
    // The bar paints its own rounded background in paintEvent.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(14, 8, 10, 8);
    row->setSpacing(8);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("snackText"));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("snackCount"));
    m_count->setTextFormat(Qt::PlainText);
    m_action = new QPushButton(this);
    m_action->setObjectName(QStringLiteral("snackAction"));
    m_action->setFlat(true);
    m_action->setAutoDefault(false);
    m_action->setFocusPolicy(Qt::StrongFocus);
    m_action->setCursor(Qt::PointingHandCursor);
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("snackClose"));
    m_close->setAutoRaise(true);
    m_close->setFocusPolicy(Qt::StrongFocus);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setIconSize(QSize(14, 14));
    row->addWidget(m_text, 1);
    row->addWidget(m_count);
    row->addWidget(m_action);
    row->addWidget(m_close);

    connect(m_action, &QPushButton::clicked, this, [this] {
        if (!m_current)
            return;
        // The bar moves on first: the action may post a notice of its own.
        const std::function<void()> action = m_current->notice.action;
        showNext();
        if (action) {
            // An exception from the action is swallowed, so none escapes through the slot into
            // Qt's event loop.
            try {
                action();
            } catch (...) {
            }
        }
    });
    connect(m_close, &QToolButton::clicked, this, &SnackBar::dismiss);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &SnackBar::onTimeout);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &SnackBar::retranslate);
    // Where the keyboard came from when it reached the bar, to give it back when the bar goes.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *old, QWidget *now) {
        // Only a move from outside the bar to inside it is recorded, so moves between the bar's
        // own buttons keep the first origin.
        if (now && isAncestorOf(now) && old && !isAncestorOf(old))
            m_returnFocus = old;
    });

    // The host's resizes, moves, shows and hides re-place the bar through eventFilter.
    if (m_host)
        m_host->installEventFilter(this);
    setMouseTracking(true);
    // A move over a child reaches the child and not the bar, so the children are filtered too and
    // set m_pointed.
    for (QWidget *child : {static_cast<QWidget *>(m_text), static_cast<QWidget *>(m_count),
                           static_cast<QWidget *>(m_action), static_cast<QWidget *>(m_close)}) {
        child->setMouseTracking(true);
        child->installEventFilter(this);
    }
    restyle();
    retranslate();
    hide();
}

SnackBar::~SnackBar() = default;

void SnackBar::post(Notice notice)
{
    // Blank notices are dropped.
    if (notice.text.trimmed().isEmpty())
        return;
    // Two notices are the same when text and action label match; the newer one's duration, action
    // and persistence then replace the older.
    const auto same = [&notice](const Entry &e) {
        return e.notice.text == notice.text && e.notice.actionLabel == notice.actionLabel;
    };
    if (m_current && same(*m_current)) {
        // Told again while it shows: count it and give it its time afresh.
        ++m_current->repeats;
        m_current->notice = std::move(notice);
        // present restarts the timer and shows the count, so a second copy reads ×2.
        present();
        return;
    }
    // Only the last queued entry is merged, so a repeat that follows a different notice waits as
    // its own entry.
    if (!m_queue.isEmpty() && same(m_queue.last())) {
        ++m_queue.last().repeats;
        m_queue.last().notice = std::move(notice);
        return;
    }
    m_queue.append(Entry{std::move(notice), 0});
    if (!m_current) {
        showNext();
        return;
    }
    // A persistent notice whose time is up stays only while nothing waits behind it.
    if (m_timeUp) {
        showNext();
        return;
    }
    // Otherwise the current notice is cut short to its busy time, so the queue moves on.
    hurry();
}

void SnackBar::dismiss()
{
    showNext();
}

QString SnackBar::text() const
{
    return m_current ? m_current->notice.text : QString();
}

QString SnackBar::shownText() const
{
    return m_current ? m_text->text() : QString();
}

int SnackBar::repeats() const
{
    return m_current ? m_current->repeats : 0;
}

void SnackBar::setAnchor(QWidget *anchor)
{
    if (m_anchor == anchor)
        return;
    if (m_anchor)
        m_anchor->removeEventFilter(this);
    m_anchor = anchor;
    if (m_anchor)
        m_anchor->installEventFilter(this);
    place();
}

void SnackBar::showNext()
{
    // Focus is checked before hiding, since hiding moves the focus out of the bar.
    const bool hadFocus = isAncestorOf(QApplication::focusWidget());
    m_timer.stop();
    m_timeUp = false;
    if (m_queue.isEmpty()) {
        m_current.reset();
        hide();
        watchWindowKeys(false);
        // Once the bar is gone, nothing covers the anchor.
        setCover(0);
        // The keyboard goes back where it came from rather than nowhere.
        if (hadFocus) {
            // The remembered widget must still be shown and enabled; otherwise the host takes the
            // focus.
            if (m_returnFocus && m_returnFocus->isVisible() && m_returnFocus->isEnabled())
                m_returnFocus->setFocus(Qt::OtherFocusReason);
            else if (m_host)
                m_host->setFocus(Qt::OtherFocusReason);
        }
        m_returnFocus = nullptr;
        return;
    }
    m_current = m_queue.takeFirst();
    present();
}

void SnackBar::present()
{
    if (!m_current)
        return;
    const Notice &n = m_current->notice;
    // The action button shows only with both a label and a callable.
    m_action->setVisible(!n.actionLabel.isEmpty() && n.action);
    m_action->setText(n.actionLabel);
    m_action->setAccessibleName(n.actionLabel);
    m_count->setVisible(m_current->repeats > 0);
    // The count reads the number of times told: 2 repeats give ×3.
    m_count->setText(QStringLiteral("\u00D7%1").arg(m_current->repeats + 1));
    setToolTip(n.text);
    m_text->setToolTip(n.text);
    setAccessibleName(n.text);
    m_timeUp = false;
    m_pointed = false;
    m_shown.start();
    // A negative duration becomes 0, so the timer fires on the next pass of the event loop.
    m_timer.start(qMax(0, n.durationMs));
    show();
    raise();
    watchWindowKeys(true);
    place();
    announce();
    // With others already waiting, the new notice's stay is shortened right away.
    if (!m_queue.isEmpty())
        hurry();
}

void SnackBar::onTimeout()
{
    if (!m_current)
        return;
    // Not while the user points at it or works its buttons.
    if (engaged()) {
        // While engaged, the bar checks again every second, and m_timeUp stays false.
        m_timer.start(kEngagedRetryMs);
        return;
    }
    m_timeUp = true;
    // A persistent notice stays past its time while the queue is empty; m_timeUp lets post replace
    // it once something arrives.
    if (m_current->notice.persistent && m_queue.isEmpty())
        return;
    showNext();
}

void SnackBar::hurry()
{
    if (!m_current || m_queue.isEmpty() || m_current->notice.persistent)
        return;
    // What is left of the minimum stay m_busyMs since the notice appeared: a busy time of 3000
    // after 1000 shown gives 2000. The timer is only ever moved earlier.
    const int left = int(qMax<qint64>(0, m_busyMs - m_shown.elapsed()));
    if (!m_timer.isActive() || left < m_timer.remainingTime())
        m_timer.start(left);
}

// Focus on one of the bar's buttons holds it too, so a keyboard user can reach them.
bool SnackBar::engaged() const
{
    // A pointer that only rests where the bar appeared does not hold it: it must have moved there.
    return (m_pointed && underMouse()) || isAncestorOf(QApplication::focusWidget());
}

void SnackBar::place()
{
    if (!m_host || !m_current)
        return;
    const int hostW = m_host->width();
    // The width is maxWidth less the side margins, but never under kMinWidth unless the host
    // itself is narrower: a 300-pixel host gives max(240, min(maxWidth, 268)), which is 268 for
    // any larger maxWidth.
    const int w = qMax(qMin(kMinWidth, hostW), qMin(maxWidth, hostW - 2 * kSideMargin));
    int centre = hostW / 2;
    int bottom = m_host->height() - kBottom;
    std::optional<int> anchorTop;
    // An anchor counts only while it is shown inside the host; the bar then centres over it and
    // ends kGap above it.
    if (m_anchor && m_anchor->isVisible() && m_host->isAncestorOf(m_anchor)) {
        const QPoint top = m_anchor->mapTo(m_host, QPoint(0, 0));
        centre = top.x() + m_anchor->width() / 2;
        bottom = top.y() - kGap;
        anchorTop = top.y();
    }
    // The text takes what the buttons leave.
    const QMargins margins = layout()->contentsMargins();
    int others = 0;
    for (QWidget *w2 :
         {static_cast<QWidget *>(m_count), static_cast<QWidget *>(m_action), static_cast<QWidget *>(m_close)}) {
        if (!w2->isHidden())
            others += w2->sizeHint().width() + layout()->spacing();
    }
    // At least 40 pixels stay for the text, however wide the buttons are.
    const int textW = qMax(40, w - margins.left() - margins.right() - others);
    m_text->setText(fitLines(m_current->notice.text, m_text->font(), textW, maxLines));
    m_text->setMinimumWidth(0);
    // The height comes from the layout after the new text is set, and is never under 44 pixels.
    const int h = qMax(layout()->sizeHint().height(), 44);
    // The bar stays inside the host horizontally, and at the top edge when it is taller than the
    // room above its bottom.
    const int x = qBound(0, centre - w / 2, qMax(0, hostW - w));
    const int y = qMax(0, bottom - h);
    setGeometry(x, y, w, h);
    // The cover is how far the bar's top sits above the anchor's top: an anchor at 400 and a bar
    // at 340 give 60. Without an anchor it is 0.
    setCover(anchorTop ? qMax(0, *anchorTop - y) : 0);
}

void SnackBar::setCover(int height)
{
    // Emits only on a change.
    if (height == m_cover)
        return;
    m_cover = height;
    Q_EMIT coverChanged(height);
}

void SnackBar::watchWindowKeys(bool on)
{
    // Switching off, or having no host, makes the window null, which removes the filter.
    QWidget *top = on && m_host ? m_host->window() : nullptr;
    if (top == m_keyWindow)
        return;
    // A host or anchor that is the window itself keeps the filter it has for its geometry.
    const auto own = [this](QWidget *w) { return w && w != m_host && w != m_anchor; };
    if (own(m_keyWindow))
        m_keyWindow->removeEventFilter(this);
    m_keyWindow = top;
    if (own(m_keyWindow))
        m_keyWindow->installEventFilter(this);
}

void SnackBar::restyle()
{
    const ColorScheme &c = theme::current().scheme;
    m_text->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(c.onInverseSurface)));
    QColor muted = c.onInverseSurface;
    muted.setAlphaF(0.7);
    m_count->setStyleSheet(QStringLiteral("color: %1;").arg(theme::cssColor(muted)));
    m_action->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-weight: 600; border: none; padding: 4px 10px;"
                                           " border-radius: 6px; background: transparent; }"
                                           " QPushButton:hover, QPushButton:focus { background: %2; }")
                                .arg(theme::cssColor(c.inversePrimary), theme::cssColor(QColor(128, 128, 128, 60))));
    m_close->setStyleSheet(QStringLiteral("QToolButton { border: none; border-radius: 6px; padding: 4px; }"
                                          " QToolButton:hover, QToolButton:focus { background: %1; }")
                               .arg(theme::cssColor(QColor(128, 128, 128, 60))));
    m_close->setIcon(glyphs::icon(Glyph::Close, c.onInverseSurface, 14));
    update();
}

void SnackBar::retranslate()
{
    m_close->setToolTip(L10nX::tr(QStringLiteral("dismiss")));
    m_close->setAccessibleName(L10nX::tr(QStringLiteral("dismiss")));
}

void SnackBar::announce()
{
    if (!isVisible())
        return;
    // NameChanged goes first, so the reader has the new text when the alert arrives.
    QAccessibleEvent named(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_keyWindow && event->type() == QEvent::KeyPress) {
        // A key climbs from the focused control to the window until one takes it: an Escape that
        // arrives here meant nothing to the field, list or text that had the keys. A dialog, a
        // menu or a popup has its own window and takes its keys before this one.
        auto *key = static_cast<QKeyEvent *>(event);
        // Only a bare Escape (the keypad modifier is allowed), while a notice shows and no modal
        // dialog or popup is active.
        if (key->key() == Qt::Key_Escape && !(key->modifiers() & ~Qt::KeypadModifier) && m_current
            && !QApplication::activeModalWidget() && !QApplication::activePopupWidget()) {
            dismiss();
            key->accept();
            return true;
        }
    }
    // Only a move over the bar itself holds it; moves the window sees are elsewhere.
    if (event->type() == QEvent::MouseMove && watched != m_host && watched != m_anchor && watched != m_keyWindow)
        m_pointed = true;
    // Any change of geometry, visibility or direction in the host or anchor re-places the bar.
    if (watched == m_host || watched == m_anchor) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::LayoutDirectionChange:
            place();
            break;
        default:
            break;
        }
    }
    // Nothing is consumed here except the Escape above.
    return QWidget::eventFilter(watched, event);
}

void SnackBar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        // After Qt's palette pass, not inside it: style sheets set there would change the pass.
        if (!m_restylePending) {
            m_restylePending = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    m_restylePending = false;
                    restyle();
                },
                Qt::QueuedConnection);
        }
    } else if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // A new font or direction changes how the text wraps, so the bar is placed again.
        place();
    }
}

void SnackBar::keyPressEvent(QKeyEvent *event)
{
    // Reached when Escape is pressed while one of the bar's own buttons has the focus.
    if (event->key() == Qt::Key_Escape && m_current) {
        dismiss();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SnackBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &c = theme::current().scheme;
    QColor shade = c.shadow;
    shade.setAlphaF(0.18);
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    // The shade is drawn 1 pixel lower than the surface, which stops 1 pixel short of the bottom,
    // so a thin shadow line shows below.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 1, 0, 0), 8, 8);
    p.setBrush(c.inverseSurface);
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -1), 8, 8);
}

void SnackBar::mouseMoveEvent(QMouseEvent *event)
{
    m_pointed = true;
    QWidget::mouseMoveEvent(event);
}

void SnackBar::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // Leaving drops the pointer's hold; the next one-second retry then lets the bar go unless a
    // button keeps the focus.
    m_pointed = false;
}

#include "moc_snack_bar.cpp"
