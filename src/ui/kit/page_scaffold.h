#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

// The frame of the settings and user administration pages: a 52-pixel header with the title and
// a close button, over a scrolling column that is centred and never wider than 680 pixels.
class PageScaffold : public QWidget {
    Q_OBJECT
public:
    static constexpr int headerHeight = 52;
    static constexpr int maxContentWidth = 680;

    PageScaffold(QString title, QList<QWidget *> children, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    // Appends a control to the column.
    void addChild(QWidget *child);

    QScrollArea *scrollArea() const { return m_scroll; }
    QWidget *column() const { return m_column; }
    QToolButton *closeButton() const { return m_close; }

Q_SIGNALS:
    // The close button was pressed.
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();

    QWidget *m_header = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_close = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_column = nullptr;
    QVBoxLayout *m_columnLayout = nullptr;
};
