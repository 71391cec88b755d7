/*
 * Draws the window's own title bar: a drag area that can hold a leading control, then an optional
 * status control, then three painted window buttons, all in one row with no margins or spacing.
 * DragArea hands a real drag to the window system and turns a left double click into
 * toggleMaximised. The maximise button calls the same function, so both follow the window's state
 * at that moment. Each WinBtn takes its accessible name from a translation key and renames itself
 * on every language change. The maximise button also watches its top-level window so its name
 * switches between maximise and restore.
 */
#include "ui/shell/window_chrome.h"

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <functional>
#include <optional>

namespace {

// The empty part of the title bar. Dragging it moves the window through the window system (so
// snapping and multi-screen moves behave natively); a double click maximises or restores.
class DragArea : public QWidget {
public:
    explicit DragArea(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Only a left press is remembered and accepted; other buttons fall through to the base
        // class.
        if (event->button() == Qt::LeftButton) {
            m_pressAt = event->globalPosition().toPoint();
            event->accept();
            return;
        }
        QWidget::mousePressEvent(event);
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        // The move starts once the pointer really travels, so a double click is never taken
        // for the start of a drag.
        if (!m_pressAt || !(event->buttons() & Qt::LeftButton))
            return;
        // The distance is the sum of both axes. With a drag distance of 10, a travel of (6, 3)
        // gives 9 and waits, while (6, 4) gives 10 and starts the move.
        if ((event->globalPosition().toPoint() - *m_pressAt).manhattanLength() < QApplication::startDragDistance())
            return;
        // The press is cleared first, so later moves of the same press cannot start a second
        // system move.
        m_pressAt.reset();
        // A window that has no native handle yet is simply not moved.
        if (QWindow *handle = window()->windowHandle())
            handle->startSystemMove();
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_pressAt.reset();
        QWidget::mouseReleaseEvent(event);
    }

    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        // The pending press is cleared so movement before the release cannot turn into a drag of
        // the window that was just toggled.
        m_pressAt.reset();
        WindowTitleBar::toggleMaximised(window());
    }

private:
    std::optional<QPoint> m_pressAt;
};

enum class Glyph { Minimise, Maximise, Close };

// One window button: a 46 x 40 box with its glyph in the middle, filled while hovered. A button
// to assistive technologies, with a name that follows the language and, for maximise, the window's
// state. It stays out of the Tab order: the window system's own keys do what it does.
class WinBtn : public QAbstractButton {
public:
    WinBtn(Glyph glyph, std::function<void()> action, std::optional<QColor> hoverColor,
           std::optional<QColor> hoverIconColor, QWidget *parent)
        : QAbstractButton(parent), m_glyph(glyph), m_hoverColor(hoverColor), m_hoverIconColor(hoverIconColor)
    {
        setFixedSize(46, WindowTitleBar::barHeight);
        setAttribute(Qt::WA_Hover);
        setFocusPolicy(Qt::NoFocus);
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
            // An empty action is allowed; the click then does nothing.
            if (action)
                action();
        });
        connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &WinBtn::rename);
        rename();
    }

    bool isHovered() const { return m_hovered; }

protected:
    void enterEvent(QEnterEvent *) override { setHovered(true); }
    void leaveEvent(QEvent *) override { setHovered(false); }

    void showEvent(QShowEvent *event) override
    {
        QAbstractButton::showEvent(event);
        // Only the maximise button needs its window's state, and the window is known once shown.
        // If the button now sits in another window, the filter moves to it.
        if (m_glyph == Glyph::Maximise && window() != m_watched) {
            if (m_watched)
                m_watched->removeEventFilter(this);
            m_watched = window();
            m_watched->installEventFilter(this);
        }
        // The name is set again on each show, because the window's state may have changed while
        // the button was hidden.
        rename();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_watched && event->type() == QEvent::WindowStateChange)
            rename();
        // The event is never consumed, so the window still handles its own state change.
        return QAbstractButton::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        QColor icon = theme::bx().muted;
        // Without its own colours a button uses the theme's hover fill and muted glyph. The close
        // button passes a red fill and a white glyph.
        if (m_hovered) {
            p.fillRect(rect(), m_hoverColor.value_or(theme::bx().hover));
            icon = m_hoverIconColor.value_or(theme::bx().muted);
        }
        // Axis-aligned and 45-degree strokes of one pixel, drawn without anti-aliasing so they
        // stay crisp and keep their exact colour.
        p.setPen(QPen(icon, 0));
        p.setBrush(Qt::NoBrush);
        // Glyphs are centred on the integer middle. In the 46 x 40 box that is (23, 20), so the
        // minimise line runs from x 18 to 28 on row 20.
        const int cx = width() / 2, cy = height() / 2;
        switch (m_glyph) {
        case Glyph::Minimise:
            p.drawLine(cx - 5, cy, cx + 5, cy);
            break;
        case Glyph::Maximise:
            // With a one-pixel pen the outline covers width plus one pixels, so the square spans
            // cx - 5 to cx + 4, ten pixels a side.
            p.drawRect(cx - 5, cy - 5, 9, 9);
            break;
        case Glyph::Close:
            p.drawLine(cx - 5, cy - 5, cx + 5, cy + 5);
            p.drawLine(cx + 5, cy - 5, cx - 5, cy + 5);
            break;
        }
    }

private:
    void setHovered(bool hovered)
    {
        // The repaint is skipped when the hover state did not change.
        if (m_hovered == hovered)
            return;
        m_hovered = hovered;
        update();
    }

    void rename()
    {
        QString key;
        switch (m_glyph) {
        case Glyph::Minimise:
            key = QStringLiteral("window_minimise");
            break;
        case Glyph::Maximise:
            key = window()->isMaximized() ? QStringLiteral("window_restore") : QStringLiteral("window_maximise");
            break;
        case Glyph::Close:
            key = QStringLiteral("window_close");
            break;
        }
        const QString name = L10nX::tr(key);
        // The name is set only when it differs, so repeated shows and language signals do not
        // announce an unchanged name.
        if (accessibleName() != name)
            setAccessibleName(name);
    }

    Glyph m_glyph;
    std::optional<QColor> m_hoverColor;
    std::optional<QColor> m_hoverIconColor;
    bool m_hovered = false;
    QPointer<QWidget> m_watched;
};

// The three window buttons in their fixed order.
QWidget *makeWinButtons(QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *minimise = new WinBtn(
        Glyph::Minimise, [box] { box->window()->showMinimized(); }, std::nullopt, std::nullopt, box);
    minimise->setObjectName(QStringLiteral("minimiseButton"));
    auto *maximise = new WinBtn(
        Glyph::Maximise, [box] { WindowTitleBar::toggleMaximised(box->window()); }, std::nullopt, std::nullopt, box);
    maximise->setObjectName(QStringLiteral("maximiseButton"));
    auto *close = new WinBtn(
        Glyph::Close, [box] { box->window()->close(); }, QColor::fromRgba(0xFFE81123), QColor(Qt::white), box);
    close->setObjectName(QStringLiteral("closeButton"));
    row->addWidget(minimise);
    row->addWidget(maximise);
    row->addWidget(close);
    return box;
}

} // namespace

WindowTitleBar::WindowTitleBar(QWidget *leading, QWidget *status, QWidget *parent)
    : QWidget(parent), m_leading(leading), m_status(status)
{
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    m_dragArea = new DragArea(this);
    m_dragArea->setObjectName(QStringLiteral("dragArea"));
    auto *dragRow = new QHBoxLayout(m_dragArea);
    dragRow->setContentsMargins(0, 0, 0, 0);
    dragRow->setSpacing(0);
    dragRow->addSpacing(12);
    // The leading control moves into the drag area, after the 12-pixel indent. The stretch after
    // it leaves the rest of the strip free to drag.
    if (leading) {
        leading->setParent(m_dragArea);
        dragRow->addWidget(leading, 0, Qt::AlignVCenter);
    }
    dragRow->addStretch(1);
    // Stretch 1 gives the drag area all the width that the status control and the buttons do not
    // take.
    row->addWidget(m_dragArea, 1);

    if (status) {
        status->setParent(this);
        row->addWidget(status, 0, Qt::AlignVCenter);
    }
    row->addWidget(makeWinButtons(this), 0);
}

void WindowTitleBar::toggleMaximised(QWidget *window)
{
    // A null window is ignored.
    if (!window)
        return;
    // The choice uses the state at call time: a maximised window is restored, and any other, a
    // minimised one included, is maximised.
    if (window->isMaximized())
        window->showNormal();
    else
        window->showMaximized();
}

#include "moc_window_chrome.cpp"
