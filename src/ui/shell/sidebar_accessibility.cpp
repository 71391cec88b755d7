/*
 * Gives screen readers a structured view of the recent chats list, whose rows are painted rather
 * than made of widgets. A factory answers for RecentChatsView with a list interface whose children
 * come from the view's accessibleRow, and chatRow builds each row interface. Row and part
 * interfaces keep only the view and a row number, so they read the id, label, pin and active state
 * from the model on every call and go invalid once the row passes the row count or the view is
 * destroyed. A chat row registers its pin and menu parts on first request and deletes them with
 * itself. Actions never change anything directly; they emit the view's openRequested, pinRequested
 * or menuRequested signals.
 */
#include "ui/shell/sidebar_accessibility.h"

#include "core/i18n/strings.h"
#include "ui/shell/sidebar.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QStringList>
#include <QWindow>

namespace {

// A chat row's painted pin toggle or menu button.
class ChatRowPartAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    enum class Part { Pin, Menu };

    ChatRowPartAccessible(RecentChatsView *view, int row, Part part) : m_view(view), m_row(row), m_part(part) {}

    // A part is valid only while its row still maps to a non-empty chat id, so a section row or a
    // row past the end reports invalid.
    bool isValid() const override { return m_view && !id().isEmpty(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    // Going back through the view returns the row interface it keeps, not a new one.
    QAccessibleInterface *parent() const override { return m_view ? m_view->accessibleRow(m_row) : nullptr; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    // Only the name is supplied; the pin's name states the action a press would take, so a pinned
    // chat reads as unpin.
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid())
            return {};
        if (m_part == Part::Menu)
            return L10nX::tr(QStringLiteral("chat_options"));
        return L10nX::tr(pinned() ? QStringLiteral("unpin_chat") : QStringLiteral("pin_chat"));
    }
    void setText(QAccessible::Text, const QString &) override {}

    // The delegate places the button inside the row's viewport rectangle; the result is mapped to
    // global screen coordinates, which is what accessibility rectangles use.
    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect row = m_view->visualRect(m_view->model()->index(m_row, 0));
        const QRect r = m_part == Part::Pin ? ChatRowDelegate::pinRect(row, m_view->layoutDirection())
                                            : ChatRowDelegate::menuRect(row, m_view->layoutDirection());
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override
    {
        return m_part == Part::Pin ? QAccessible::Button : QAccessible::ButtonMenu;
    }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        if (m_part == Part::Pin) {
            s.checkable = true;
            s.checked = pinned();
        } else {
            s.hasPopup = true;
        }
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    // The menu button offers both press and show-menu, and doAction runs the same path for either.
    QStringList actionNames() const override
    {
        return m_part == Part::Pin ? QStringList{pressAction()} : QStringList{pressAction(), showMenuAction()};
    }
    // These mirror the view's keys, Space for the pin and Shift+F10 for the row menu, whatever
    // action is asked about.
    QStringList keyBindingsForAction(const QString &) const override
    {
        return {m_part == Part::Pin ? QStringLiteral("Space") : QStringLiteral("Shift+F10")};
    }
    // The menu is asked to pop up at the bottom-left corner of the painted menu button, in global
    // coordinates.
    void doAction(const QString &name) override
    {
        if (!isValid() || !actionNames().contains(name))
            return;
        if (m_part == Part::Pin) {
            Q_EMIT m_view->pinRequested(id());
            return;
        }
        const QRect row = m_view->visualRect(m_view->model()->index(m_row, 0));
        const QRect menu = ChatRowDelegate::menuRect(row, m_view->layoutDirection());
        Q_EMIT m_view->menuRequested(id(), m_view->viewport()->mapToGlobal(menu.bottomLeft()));
    }

private:
    // Returns empty when the view or model is gone or the row is past the end; isValid relies on
    // this, so no index is read out of range.
    QString id() const
    {
        if (!m_view || !m_view->model() || m_row >= m_view->model()->rowCount())
            return {};
        return m_view->model()->index(m_row, 0).data(RecentChatsModel::IdRole).toString();
    }
    // Callers check isValid first, because entry(row) needs an in-range row; a model of another
    // type reports the chat unpinned.
    bool pinned() const
    {
        const auto *model = qobject_cast<const RecentChatsModel *>(m_view->model());
        return model && model->entry(m_row).pinned;
    }

    // A destroyed view reads as null here, so every method returns empty instead of touching it.
    QPointer<RecentChatsView> m_view;
    int m_row;
    Part m_part;
};

// One row: a chat (a list item that opens on its press action, with the pin and the menu as its
// children) or a section title.
class ChatRowAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    ChatRowAccessible(RecentChatsView *view, int row) : m_view(view), m_row(row) {}
    // The parts were registered with QAccessible, so they are deleted through it when the row
    // goes.
    ~ChatRowAccessible() override
    {
        for (QAccessible::Id id : std::as_const(m_parts))
            QAccessible::deleteAccessibleInterface(id);
    }

    // Validity is checked only by bounds; the row number, not the chat id, identifies the row.
    bool isValid() const override { return m_view && m_view->model() && m_row < m_view->model()->rowCount(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    // Section title rows have no pin or menu children.
    int childCount() const override { return chat() ? 2 : 0; }
    QAccessibleInterface *child(int index) const override
    {
        if (!chat() || index < 0 || index > 1)
            return nullptr;
        // Both parts are registered together on first request, so m_parts holds Pin at 0 and Menu
        // at 1, matching the child index.
        if (m_parts.size() < 2) {
            for (const auto part : {ChatRowPartAccessible::Part::Pin, ChatRowPartAccessible::Part::Menu})
                m_parts.append(
                    QAccessible::registerAccessibleInterface(new ChatRowPartAccessible(m_view, m_row, part)));
        }
        return QAccessible::accessibleInterface(m_parts.at(index));
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < childCount(); ++i)
            if (this->child(i) == child)
                return i;
        return -1;
    }
    // Part rectangles are global, so the hit test takes global x and y as given.
    QAccessibleInterface *childAt(int x, int y) const override
    {
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface *c = child(i); c->rect().contains(x, y))
                return c;
        return nullptr;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !isValid())
            return {};
        // The spoken label is whatever the model returns for AccessibleTextRole.
        return index().data(Qt::AccessibleTextRole).toString();
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        const QRect r = m_view->visualRect(index());
        return QRect(m_view->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    // Rows without a chat id are section titles and appear as static text.
    QAccessible::Role role() const override { return chat() ? QAccessible::ListItem : QAccessible::StaticText; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        // A row scrolled outside the viewport is marked offscreen.
        if (!m_view->visualRect(index()).intersects(m_view->viewport()->rect()))
            s.offscreen = true;
        if (chat()) {
            s.focusable = true;
            s.selectable = true;
            // Focus follows the view's current index only while the list itself has focus.
            s.focused = m_view->hasFocus() && m_view->currentIndex() == index();
            // The chat open in the chat view.
            s.selected = index().data(RecentChatsModel::ActiveRole).toBool();
        }
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }
    QStringList actionNames() const override { return chat() ? QStringList{pressAction()} : QStringList(); }
    QStringList keyBindingsForAction(const QString &) const override { return {QStringLiteral("Return")}; }
    void doAction(const QString &name) override
    {
        if (chat() && name == pressAction())
            Q_EMIT m_view->openRequested(index().data(RecentChatsModel::IdRole).toString());
    }

private:
    // Assumes a model is set; callers go through isValid or chat first.
    QModelIndex index() const { return m_view->model()->index(m_row, 0); }
    bool chat() const { return isValid() && !index().data(RecentChatsModel::IdRole).toString().isEmpty(); }

    QPointer<RecentChatsView> m_view;
    int m_row;
    // Mutable because the const child() creates the parts on first use.
    mutable QList<QAccessible::Id> m_parts;
};

// The list interface: one child per model row, section rows included, each taken from the view's
// cache.
class RecentChatsAccessible : public QAccessibleWidget {
public:
    explicit RecentChatsAccessible(RecentChatsView *view) : QAccessibleWidget(view, QAccessible::List) {}

    RecentChatsView *view() const { return static_cast<RecentChatsView *>(widget()); }

    int childCount() const override { return view()->model() ? view()->model()->rowCount() : 0; }
    QAccessibleInterface *child(int index) const override { return view()->accessibleRow(index); }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int i = 0; i < childCount(); ++i)
            if (view()->accessibleRow(i) == child)
                return i;
        return -1;
    }
    QAccessibleInterface *childAt(int x, int y) const override
    {
        // The global point is mapped to viewport coordinates; a point outside any row yields no
        // child.
        const QModelIndex at = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return at.isValid() ? view()->accessibleRow(at.row()) : nullptr;
    }
};

// Answers only for the RecentChatsView class key; any other key returns null so Qt uses its own
// interfaces.
QAccessibleInterface *recentChatsAccessible(const QString &key, QObject *object)
{
    if (key == QLatin1String("RecentChatsView") && object)
        if (auto *view = qobject_cast<RecentChatsView *>(object))
            return new RecentChatsAccessible(view);
    return nullptr;
}

} // namespace

namespace sidebar_accessibility {

void installFactory()
{
    // A function-local static is initialised once, so repeated calls install the factory a single
    // time.
    static const bool factory = [] {
        QAccessible::installFactory(recentChatsAccessible);
        return true;
    }();
    Q_UNUSED(factory);
}

// Returns a new row interface without registering it; keeping and registering it is left to the
// caller.
QAccessibleInterface *chatRow(RecentChatsView *view, int row)
{
    return new ChatRowAccessible(view, row);
}

} // namespace sidebar_accessibility
