#pragma once

#include "ui/kit/card.h"

#include <QList>
#include <QPointer>

class QLabel;
class QVBoxLayout;

// A settings card: the kit's card with a header row (bold title, optional action at the end) and
// the children stretched to its width. It keeps free space below itself so that cards stack with
// gaps.
class SettingsCard : public Card {
    Q_OBJECT
public:
    static constexpr int cornerRadius = 10;
    static constexpr int spaceBelow = 16;

    SettingsCard(QString title, QWidget *action, QList<QWidget *> children, QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const;
    QWidget *action() const { return m_action; }
    void addChild(QWidget *child);

private:
    QLabel *m_title = nullptr;
    QPointer<QWidget> m_action;
    QVBoxLayout *m_body = nullptr;
};
