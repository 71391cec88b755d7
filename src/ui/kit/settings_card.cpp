/*
 * Builds a settings card as a vertical layout: a header row holding the bold title, a stretch and
 * the optional action widget, then a body layout with the children one under another. Children
 * reach the body only through addChild, both from the constructor and later.
 */
#include "ui/kit/settings_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

SettingsCard::SettingsCard(QString title, QWidget *action, QList<QWidget *> children, QWidget *parent)
    : Card(cornerRadius, spaceBelow, parent), m_action(action)
{
    // The Maximum vertical policy keeps the card from growing past its content height when it sits
    // in a column.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    // Named by its title, so a screen reader announces which group of settings it enters.
    setAccessibleName(title);
    auto *outer = new QVBoxLayout(this);
    // The bottom margin adds spaceBelow to the 16 pixels of padding, so the layout reserves the
    // free space below the body.
    outer->setContentsMargins(18, 16, 18, 16 + spaceBelow);
    outer->setSpacing(12);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("cardTitle"));
    QFont bold = m_title->font();
    bold.setWeight(QFont::Bold);
    m_title->setFont(bold);
    header->addWidget(m_title);
    header->addStretch(1);
    if (action) {
        // Reparented so the card owns it; since m_action is a QPointer, action() gives null once
        // the widget is deleted.
        action->setParent(this);
        header->addWidget(action);
    }
    outer->addLayout(header);

    m_body = new QVBoxLayout;
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(8);
    outer->addLayout(m_body);
    for (QWidget *child : children)
        addChild(child);
}

void SettingsCard::setTitle(const QString &title)
{
    m_title->setText(title);
    // The accessible name follows the title, so the announced name never goes stale.
    setAccessibleName(title);
}

QString SettingsCard::title() const
{
    return m_title->text();
}

void SettingsCard::addChild(QWidget *child)
{
    // Null children are skipped, so a list may hold optional widgets.
    if (child)
        m_body->addWidget(child);
}

#include "moc_settings_card.cpp"
