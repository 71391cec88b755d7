#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QToolButton;
class Updater;

// Shows the updater's offer of a newer version of this client: the version or the status line,
// the spinner while it works, a close button. A tap, Return or Space hands the offer to the updater,
// which installs it or opens its address; the banner holds nothing but its spinner's angle.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(Updater *updater, QWidget *parent = nullptr);

    Updater *updater() const;
    // The second line as drawn.
    QString subtitle() const;
    void retranslate();

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    // Follows the updater: shown or hidden, the spinner, the accessible description.
    void refresh();
    // The tap: the updater installs, or opens the address.
    void activate();

    QPointer<Updater> m_updater;
    QToolButton *m_close = nullptr;
    QTimer m_spin;
    int m_angle = 0;
};
