#pragma once

#include <QAbstractButton>
#include <QTextBrowser>
#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

// The widgets the thread places over its rows: the run's trace and the stopped marker, and the
// live row's text, image and copy buttons.

// The collapsible trace of a run: a header with a chevron and "Working…" or the step count, and
// below it, while open, the view of the run's events.
class RunTrace : public QWidget {
    Q_OBJECT
public:
    explicit RunTrace(QWidget *parent = nullptr);
    void setState(bool live, qsizetype steps, bool open);
    // The view of the events (owned from now on); none shows the header alone.
    void setChild(QWidget *child);
    QWidget *child() const { return m_child; }
    QToolButton *header() const { return m_header; }
    bool isOpen() const { return m_open; }
    void retranslate() { restyle(); }

Q_SIGNALS:
    void toggled();

private:
    void restyle();

    QToolButton *m_header = nullptr;
    QVBoxLayout *m_column = nullptr;
    QWidget *m_child = nullptr;
    bool m_live = false;
    qsizetype m_steps = 0;
    bool m_open = false;
};

// The line under a run the user stopped: "Stopped" and, with a prompt, a Run again button whose
// tooltip shows the prompt. The button is disabled while running again is not offered.
class StoppedMarker : public QWidget {
    Q_OBJECT
public:
    explicit StoppedMarker(QWidget *parent = nullptr);
    void setState(const std::optional<QString> &prompt, bool canRunAgain);
    QToolButton *runAgainButton() const { return m_runAgain; }

Q_SIGNALS:
    void runAgain();

private:
    QLabel *m_icon = nullptr;
    QLabel *m_text = nullptr;
    QToolButton *m_runAgain = nullptr;
};

// The user's text of the row under the mouse or the focus, live: selectable and copyable.
class LiveText : public QTextBrowser {
    Q_OBJECT
public:
    explicit LiveText(QWidget *parent = nullptr);
    // Nothing is ever loaded as a resource: no image, no local file, whatever the text names.
    QVariant loadResource(int type, const QUrl &name) override;
};

// A button over a painted thumbnail of the live row: it shows nothing but its focus.
class ImageHit : public QAbstractButton {
public:
    using QAbstractButton::QAbstractButton;

protected:
    void paintEvent(QPaintEvent *) override;
};

namespace thread_row_widgets {

// The copy button under an answer, copying `text`.
QToolButton *copyButton(const QString &text, QWidget *parent);

} // namespace thread_row_widgets
