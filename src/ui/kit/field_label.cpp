#include "ui/kit/field_label.h"

#include "ui/kit/theme.h"

FieldLabel::FieldLabel(const QString &text, QWidget *field, QWidget *parent) : QLabel(text, parent)
{
    setObjectName(QStringLiteral("fieldLabel"));
    setAccessibleName(text);
    QFont f = font();
    f.setWeight(QFont::Medium);
    // 12.5 logical pixels at 96 dots per inch; a pixel size would have to be a whole number.
    f.setPointSizeF(12.5 * 0.75);
    setFont(f);
    setContentsMargins(0, 0, 0, gapBelow);
    theme::setTone(this, TextTone::Muted);
    if (field)
        setBuddy(field);
}

void FieldLabel::setLabelText(const QString &text)
{
    setText(text);
    setAccessibleName(text);
}

#include "moc_field_label.cpp"
