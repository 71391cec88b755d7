/*
 * Implements the frameless top-level window: it holds one root widget in a zero-margin column,
 * paints the themed page background itself and resizes from its edges. The constructor installs an
 * application-wide event filter, so every mouse move and press over any widget of this window
 * passes through eventFilter. eventFilter maps the pointer into window coordinates, asks edgesAt
 * which edges are near, shows a matching cursor on hover and hands a left press near an edge to
 * the platform's system resize. prepare resets the window's state, sizes it, centres it with
 * centredIn on the screenUnderPointer result, then shows and activates it.
 */
#include "ui/shell/app_window.h"

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

AppWindow::AppWindow(QWidget *parent) : QWidget(parent)
{
    // Set before the first show; prepare sets it again before showing.
    setWindowFlag(Qt::FramelessWindowHint, true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Presses near the edges anywhere in the window resize it, since it has no system frame.
    qApp->installEventFilter(this);
}

AppWindow::~AppWindow()
{
    // The filter was installed on the application, which outlives this window, so it has to be
    // taken off here.
    qApp->removeEventFilter(this);
}

void AppWindow::prepare()
{
    setWindowFlag(Qt::FramelessWindowHint, true);
    // Only these three state bits are cleared and any others are kept, so the window is in its
    // normal state before its size and position are set.
    setWindowState(windowState() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    resize(startSize);
    // When neither screenAt nor primaryScreen gives a screen, the window keeps its current
    // position.
    if (QScreen *screen = screenUnderPointer())
        move(centredIn(startSize, screen->availableGeometry()).topLeft());
    setMinimumSize(minimumStartSize);
    setAttribute(Qt::WA_TranslucentBackground, true);
    // A plain top-level window (not a tool window), so the taskbar lists it.
    Q_ASSERT(windowType() == Qt::Window);
    setWindowTitle(QStringLiteral("Brindlet"));

    // A minimised window is restored first, so the raise and activate that follow act on a visible
    // window.
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
}

void AppWindow::setRoot(QWidget *root)
{
    // Without this check, passing the current root again would schedule it for deletion while it
    // stays in the layout.
    if (m_root == root)
        return;
    if (m_root)
        m_root->deleteLater();
    m_root = root;
    // A null root only empties the window.
    if (root)
        layout()->addWidget(root);
}

QScreen *AppWindow::screenUnderPointer()
{
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos()))
        return screen;
    return QGuiApplication::primaryScreen();
}

QRect AppWindow::centredIn(QSize size, const QRect &area)
{
    QRect r(QPoint(0, 0), size);
    // Example: 1240 x 840 in the area (0, 0, 1920 x 1080) has its top-left at (340, 120); in a
    // 1000 x 700 area both sizes overflow, so it starts at (0, 0).
    r.moveCenter(area.center());
    // A window larger than the area starts at the area's top-left corner, so its title bar and
    // window buttons stay reachable.
    if (r.width() > area.width() || r.left() < area.left())
        r.moveLeft(area.left());
    if (r.height() > area.height() || r.top() < area.top())
        r.moveTop(area.top());
    return r;
}

Qt::Edges AppWindow::edgesAt(QPoint pos, QSize windowSize, int margin)
{
    Qt::Edges edges;
    // A point outside the window has no edges.
    if (pos.x() < 0 || pos.y() < 0 || pos.x() >= windowSize.width() || pos.y() >= windowSize.height())
        return edges;
    // Example: with a 1240 x 840 window and margin 5, x 0 to 4 is the left edge and x 1235 to 1239
    // the right edge; (2, 837) gives left and bottom.
    if (pos.x() < margin)
        edges |= Qt::LeftEdge;
    if (pos.x() >= windowSize.width() - margin)
        edges |= Qt::RightEdge;
    if (pos.y() < margin)
        edges |= Qt::TopEdge;
    if (pos.y() >= windowSize.height() - margin)
        edges |= Qt::BottomEdge;
    return edges;
}

void AppWindow::paintEvent(QPaintEvent *)
{
    // The window itself is transparent; the page background is painted here, under every page.
    QPainter p(this);
    p.fillRect(rect(), theme::current().pageBackground);
}

namespace {

Qt::CursorShape cursorFor(Qt::Edges edges)
{
    const bool left = edges & Qt::LeftEdge, right = edges & Qt::RightEdge;
    const bool top = edges & Qt::TopEdge, bottom = edges & Qt::BottomEdge;
    // Two adjacent edges give a diagonal cursor and a single edge a straight one; callers pass
    // only non-empty edges.
    if ((left && top) || (right && bottom))
        return Qt::SizeFDiagCursor;
    if ((right && top) || (left && bottom))
        return Qt::SizeBDiagCursor;
    if (left || right)
        return Qt::SizeHorCursor;
    return Qt::SizeVerCursor;
}

} // namespace

bool AppWindow::eventFilter(QObject *watched, QEvent *event)
{
    const QEvent::Type type = event->type();
    // Other events go on to the watched object untouched.
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    // Only widgets of this window count, and a maximised or full-screen window has no resize
    // edges.
    if (!widget || widget->window() != this || isMaximized() || isFullScreen())
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    // The watched object may be any child, so the global position is mapped into this window's
    // coordinates.
    const Qt::Edges edges = edgesAt(mapFromGlobal(mouse->globalPosition().toPoint()), size());
    // Only hovers with no button held change the cursor, so drags inside the page leave it alone.
    if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
        if (edges) {
            setCursor(cursorFor(edges));
            m_resizeCursor = true;
        } else if (m_resizeCursor) {
            unsetCursor();
            m_resizeCursor = false;
        }
        // Moves are never consumed, so children still see hovers at the edges.
        return false;
    }
    if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges) {
        // The press is eaten only when the platform starts the resize; otherwise it goes on to the
        // widget beneath.
        if (QWindow *handle = windowHandle(); handle && handle->startSystemResize(edges))
            return true;
    }
    return false;
}

#include "moc_app_window.cpp"
