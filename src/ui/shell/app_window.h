#pragma once

#include <QWidget>

class QScreen;

// The application's one top-level window: frameless (the pages draw their own title bar), with
// a transparent background under the page, resizable from its edges, and holding the root of
// the user interface.
class AppWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize startSize{1240, 840};
    static constexpr QSize minimumStartSize{940, 600};
    // How far in from the edge a press resizes the window instead of reaching the page.
    static constexpr int resizeMargin = 5;

    explicit AppWindow(QWidget *parent = nullptr);
    ~AppWindow() override;

    // Applies the start options in their fixed order and shows the window active and focused:
    // leave full screen, maximised and minimised states; 1240 x 840 centred on the screen under
    // the pointer; at least 940 x 600; title "Brindlet".
    void prepare();

    // Puts the root of the user interface into the window, replacing any earlier one.
    void setRoot(QWidget *root);
    QWidget *root() const { return m_root; }

    // The screen that contains the pointer, else the primary screen.
    static QScreen *screenUnderPointer();
    // A rectangle of the given size centred in the area and kept inside it where it fits.
    static QRect centredIn(QSize size, const QRect &area);
    // The window edges a point in window coordinates is close enough to for a resize.
    static Qt::Edges edgesAt(QPoint pos, QSize windowSize, int margin = resizeMargin);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_root = nullptr;
    bool m_resizeCursor = false;
};
