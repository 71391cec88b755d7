#pragma once

#include <QWidget>

// The application's one top-level window.
class AppWindow : public QWidget {
    Q_OBJECT
public:
    explicit AppWindow(QWidget *parent = nullptr);
    // Sizes the window (1240 x 840, at least 940 x 600), centres it on the screen under the
    // pointer, titles it and shows it focused.
    void prepare();
};
