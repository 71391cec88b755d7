#pragma once

#include <QPushButton>

// A fully rounded, checkable pill for one choice among a few: the filters of a list, the repeat
// and the days of a schedule. A button, so the keyboard and screen readers reach it.
class ChoiceChip : public QPushButton {
    Q_OBJECT
public:
    ChoiceChip(const QString &objectName, const QString &label, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return isChecked(); }
    void setLabel(const QString &label);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyLook();
};
