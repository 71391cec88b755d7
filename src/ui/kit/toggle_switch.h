#pragma once

#include <QAbstractButton>

// An on/off switch: a rounded track with a round thumb, checkable, reached with Tab and toggled
// with Space. Disabled, it keeps showing its value in faded colours.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
