#pragma once

#include <QLabel>

// The small muted label above a form field, with a small gap below it. Given the field, it is
// the field's buddy, so a screen reader names the field by the label's text.
class FieldLabel : public QLabel {
    Q_OBJECT
public:
    explicit FieldLabel(const QString &text, QWidget *field = nullptr, QWidget *parent = nullptr);

    static constexpr int gapBelow = 6;
    // Sets the text and the accessible name together, so a language switch renames both.
    void setLabelText(const QString &text);
};
