/*
 * Installs, on the first setRole call, a Qt accessibility factory that reads a role number from a
 * widget property and builds an interface with that role. Buttons get RoleButtonAccessible, which
 * reads its name without mnemonic marks, reports a checked state as selected or checked depending
 * on the role, and keeps the press action. Other widgets with the property get a plain
 * QAccessibleWidget. notify hands each event to a process-wide watcher first and then to Qt, and
 * setWatcher swaps that watcher.
 */
#include "ui/kit/accessibility.h"

#include <QAbstractButton>
#include <QAccessibleWidget>

namespace {

// The dynamic property that setRole writes and roleFactory reads; it holds the role as an int.
const char kRoleProperty[] = "bxAccessibleRole";

accessibility::Watcher &watcher()
{
    // A function-local static, so the watcher exists on first use whatever the static
    // initialisation order; it stays empty until setWatcher gives it a function.
    static accessibility::Watcher w;
    return w;
}

class RoleButtonAccessible : public QAccessibleWidget {
public:
    RoleButtonAccessible(QAbstractButton *button, QAccessible::Role role) : QAccessibleWidget(button, role) {}

    QAbstractButton *button() const { return static_cast<QAbstractButton *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        QString s = QAccessibleWidget::text(t);
        // Only an empty Name falls back to the button text. An accessible name set on the widget
        // wins, and every other kind of text comes from the base class unchanged.
        if (t == QAccessible::Name && s.isEmpty()) {
            // A mnemonic mark is not part of what is read.
            s = button()->text();
            // A doubled ampersand stands for a literal one. Doubles are parked on a placeholder
            // character, single marks are removed, and the placeholder becomes one ampersand
            // again, so "Save && &Quit" reads "Save & Quit".
            s.replace(QStringLiteral("&&"), QStringLiteral("\x01")).remove(QLatin1Char('&'));
            s.replace(QChar(0x01), QLatin1Char('&'));
        }
        return s;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        const QAbstractButton *b = button();
        // Tabs and list items report a checked button as selected. Every other role, including the
        // one the class implies, reports it as checkable and checked.
        if (b->isCheckable()) {
            switch (role()) {
            case QAccessible::PageTab:
            case QAccessible::ListItem:
                s.selectable = true;
                s.selected = b->isChecked();
                break;
            default:
                s.checkable = true;
                s.checked = b->isChecked();
                break;
            }
        }
        if (b->isDown())
            s.pressed = true;
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        // The press action comes first and is offered only while the button is enabled; the base
        // class's actions follow it.
        if (widget()->isEnabled())
            names << pressAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // A disabled button ignores every action, including the base class's.
        if (!widget()->isEnabled())
            return;
        if (name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *roleFactory(const QString &, QObject *object)
{
    // Returns null for non-widgets and for widgets without the role property, leaving Qt to build
    // its usual interface for them.
    if (!object || !object->isWidgetType())
        return nullptr;
    const QVariant role = object->property(kRoleProperty);
    if (!role.isValid())
        return nullptr;
    if (auto *button = qobject_cast<QAbstractButton *>(object))
        return new RoleButtonAccessible(button, QAccessible::Role(role.toInt()));
    // A container: its name is its own, its children are the widgets inside it.
    return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Role(role.toInt()));
}

} // namespace

namespace accessibility {

void setRole(QWidget *widget, QAccessible::Role role)
{
    // A static initialised by a lambda installs the factory once per process, on the first call.
    static const bool installed = [] {
        QAccessible::installFactory(roleFactory);
        return true;
    }();
    Q_UNUSED(installed);
    widget->setProperty(kRoleProperty, int(role));
}

void notify(QAccessibleEvent *event)
{
    // The watcher sees the event before Qt does, whether or not any assistive technology is
    // listening.
    if (watcher())
        watcher()(event);
    QAccessible::updateAccessibility(event);
}

Watcher setWatcher(Watcher w)
{
    // Returns the previous watcher, so a caller can put it back afterwards.
    return std::exchange(watcher(), std::move(w));
}

} // namespace accessibility
