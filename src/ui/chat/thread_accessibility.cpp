/*
 * Gives the thread view's viewport its own accessibility tree. markViewport installs a factory
 * once per process and tags the viewport with a property. When Qt asks for that viewport's
 * interface, the factory returns a ThreadListAccessible, whose children are the model's rows first
 * and then the live widgets. A row with a widget is reported through that widget's interface, and
 * other rows through ThreadView::accessibleItem. MessageItemAccessible keeps no object and reads
 * name, description, geometry and state from the view by row index.
 */
#include "ui/chat/thread_accessibility.h"

#include "chat/thread_model.h"
#include "ui/chat/thread_view.h"

#include <QAccessibleWidget>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <QWindow>

namespace {

// The factory checks this property, so any widget that carries it is treated as the thread list.
const char kThreadViewportProperty[] = "bxThreadViewport";

ThreadView *viewOf(QWidget *viewport)
{
    // Only a ThreadView parent counts; any other gives null, and the list then reports no children
    // and no focus.
    return viewport ? qobject_cast<ThreadView *>(viewport->parentWidget()) : nullptr;
}

class MessageItemAccessible : public QAccessibleInterface {
public:
    // The item holds just the view and a row index, so it describes whatever message is at that
    // row now.
    MessageItemAccessible(ThreadView *view, int row) : m_view(view), m_row(row) {}

    bool isValid() const override
    {
        // Valid only while the view lives, the row is in range and the model has a message at that
        // row.
        return m_view && m_row >= 0 && m_row < m_view->model()->rowCount() && m_view->model()->message(m_row);
    }
    // Returning no object is what lets indexOfChild tell message items apart from widget children.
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
            // A user's message has no chips; its note, when the cap cut it, is read instead.
            const QString note = m_view->note(m_row);
            // Each chip contributes its first member, and the chips are joined with commas; a
            // non-empty note replaces them all.
            return note.isEmpty() ? chips.join(QStringLiteral(", ")) : note;
        }
        return {};
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = m_view->rowRect(m_row);
        // rowRect is in viewport coordinates, while accessibility geometry is in global screen
        // coordinates.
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
        // Rows scrolled out of the viewport remain children but are flagged offscreen.
        if (!m_view->rowRect(m_row).intersects(m_view->viewport()->rect()))
            s.offscreen = true;
        // The keyboard's current message: selected, and focused while the thread has the focus.
        s.focusable = true;
        s.selectable = true;
        if (m_view->currentRow() == m_row) {
            s.selected = true;
            s.focused = m_view->hasFocus();
        }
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
        // The list is named after the view, not the viewport; other texts fall back to the widget
        // defaults.
        if (t == QAccessible::Name && view())
            return view()->accessibleName();
        return QAccessibleWidget::text(t);
    }

    QAccessibleInterface *focusChild() const override
    {
        ThreadView *v = view();
        if (!v)
            return nullptr;
        // While the view itself has focus, the current row is the focus child; otherwise it is
        // whichever live widget has focus.
        if (v->hasFocus() && v->currentRow() >= 0)
            return v->accessibleItem(v->currentRow());
        for (QWidget *w : v->liveWidgets())
            if (w->hasFocus())
                return QAccessible::queryAccessibleInterface(w);
        return nullptr;
    }

    int childCount() const override
    {
        ThreadView *v = view();
        // Rows are counted first, then live widgets: 5 rows and 2 live widgets give 7 children,
        // with the live ones at 5 and 6.
        return v ? v->model()->rowCount() + int(v->liveWidgets().size()) : 0;
    }

    QAccessibleInterface *child(int index) const override
    {
        ThreadView *v = view();
        if (!v || index < 0)
            return nullptr;
        const int rows = v->model()->rowCount();
        if (index < rows) {
            // A row that has its own widget is exposed through that widget's interface.
            if (QWidget *w = v->rowWidget(index))
                return QAccessible::queryAccessibleInterface(w);
            return v->accessibleItem(index);
        }
        const QList<QWidget *> live = v->liveWidgets();
        // With 5 rows, index 6 maps to live.at(1); anything past the end gives null.
        return index - rows < live.size() ? QAccessible::queryAccessibleInterface(live.at(index - rows)) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        ThreadView *v = view();
        if (!v || !child)
            return -1;
        const int rows = v->model()->rowCount();
        // Widget children are found by their object. Message items have none and are matched by
        // pointer against accessibleItem(r), only on rows holding a message.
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
        // x and y are global. Mapped into the viewport, visible live widgets are tested before the
        // row under the point.
        const QPoint at = widget()->mapFromGlobal(QPoint(x, y));
        for (QWidget *w : v->liveWidgets())
            if (w->isVisible() && w->geometry().contains(at))
                return QAccessible::queryAccessibleInterface(w);
        const int row = v->rowAt(at.y());
        // child(row) lets a row's own widget win over its message item.
        return row >= 0 ? child(row) : nullptr;
    }
};

QAccessibleInterface *threadAccessible(const QString &, QObject *object)
{
    // Unmarked objects get null, leaving them to Qt's other factories.
    if (object && object->isWidgetType() && object->property(kThreadViewportProperty).toBool())
        return new ThreadListAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

namespace thread_accessibility {

void markViewport(QWidget *viewport)
{
    // The static initialiser installs the factory once, however many viewports are marked.
    static const bool factory = [] {
        QAccessible::installFactory(threadAccessible);
        return true;
    }();
    Q_UNUSED(factory);
    viewport->setProperty(kThreadViewportProperty, true);
}

QAccessibleInterface *messageItem(ThreadView *view, int row)
{
    return new MessageItemAccessible(view, row);
}

} // namespace thread_accessibility
