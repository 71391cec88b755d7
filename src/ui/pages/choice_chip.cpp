#include "ui/pages/choice_chip.h"

#include "ui/kit/theme.h"

#include <QEvent>

ChoiceChip::ChoiceChip(const QString &objectName, const QString &label, QWidget *parent) : QPushButton(parent)
{
    setObjectName(objectName);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Space chooses a focused chip; Enter belongs to the dialog's action and never changes a choice.
    setAutoDefault(false);
    setLabel(label);
    // The checked state follows the owner's choice, never a click alone.
    connect(this, &QPushButton::clicked, this, [this] { setChecked(!isChecked()); });
    applyLook();
}

void ChoiceChip::setLabel(const QString &label)
{
    setText(label);
    setAccessibleName(label);
}

void ChoiceChip::setSelected(bool selected)
{
    if (selected == isChecked())
        return;
    setChecked(selected);
    applyLook();
}

void ChoiceChip::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        applyLook();
    QPushButton::changeEvent(event);
}

void ChoiceChip::applyLook()
{
    const ThemeData &t = theme::current();
    const QColor border = isChecked() ? t.scheme.primary : t.bx.border;
    const QColor text = isChecked() ? t.text : t.bx.muted;
    const QString sheet = (QStringLiteral("ChoiceChip { border: 1px solid %1; border-radius: 14px; padding: 4px 9px;"
                                          " min-height: 18px; background: transparent; color: %2; font-size: 12px; }"
                                          " ChoiceChip:focus { border: 2px solid %3; }")
                               .arg(theme::cssColor(border), theme::cssColor(text), theme::cssColor(t.scheme.primary)));
    // A new sheet changes the palette again: set it only when it differs.
    if (sheet != styleSheet())
        setStyleSheet(sheet);
}

#include "moc_choice_chip.cpp"
