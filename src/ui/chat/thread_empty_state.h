#pragma once

#include <QList>
#include <QScrollArea>
#include <QString>

class QAbstractButton;
class QLabel;
class QResizeEvent;

// The thread of a chat without messages: a tile, the title, the subtitle and the four starter cards.
class ThreadEmptyState : public QScrollArea {
    Q_OBJECT
public:
    explicit ThreadEmptyState(QWidget *parent = nullptr);
    void retranslate();
    QList<QAbstractButton *> cards() const { return m_cards; }

Q_SIGNALS:
    // A card was tapped: its prompt in the current language.
    void starterChosen(const QString &prompt);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCards();

    QLabel *m_title = nullptr;
    QLabel *m_subtitle = nullptr;
    QWidget *m_cardBox = nullptr;
    QList<QAbstractButton *> m_cards;
    int m_columns = 0;
};
