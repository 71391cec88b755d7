#pragma once

#include <QPointer>
#include <QWidget>

class QHBoxLayout;

// The window's own title bar: a 40-pixel strip with a drag-to-move area (which also holds an
// optional leading control), an optional status control and the minimise, maximise-or-restore
// and close buttons. The row follows the layout direction, so in a right-to-left language the
// window buttons stand at the left edge.
class WindowTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barHeight = 40;

    // Either slot may be null; the title bar takes ownership of what it is given.
    explicit WindowTitleBar(QWidget *leading = nullptr, QWidget *status = nullptr, QWidget *parent = nullptr);

    QWidget *leading() const { return m_leading; }
    QWidget *status() const { return m_status; }
    QWidget *dragArea() const { return m_dragArea; }

    // What the maximise button and a double click in the drag area do: restore the window when
    // it is maximised at this moment, else maximise it.
    static void toggleMaximised(QWidget *window);

private:
    QPointer<QWidget> m_leading;
    QPointer<QWidget> m_status;
    QWidget *m_dragArea = nullptr;
};
