#pragma once

#include "chat/status_chips.h"

#include <QList>
#include <QPointer>
#include <QWidget>

class QHBoxLayout;
class QSpacerItem;
class ServerStatus;
class SovereigntyStore;

struct ThemeData;

namespace status_strip {

// The colours of a chip of the tone on the title bar of the theme: the tone's fixed colours,
// chosen for the dark bar, where they read; on the light bar the text takes a darker shade of its
// hue that reaches 4.5:1 on the chip's fill (the border and fill follow the text) and the dot one
// that reaches 3:1.
status_chips::ToneColors chipColors(status_chips::Tone tone, const ThemeData &theme);

} // namespace status_strip

// One small status chip: a dot and a short text in a rounded box of its tone's colours. Server
// text is drawn as plain text.
class StatusChip : public QWidget {
    Q_OBJECT
public:
    explicit StatusChip(QWidget *parent = nullptr);
    void setChip(const status_chips::Chip &chip);
    const status_chips::Chip &chip() const { return m_chip; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QFont chipFont() const;
    status_chips::Chip m_chip;
};

// The row of status chips in the window's title bar: the server's sovereignty mode, web access,
// audit, the current run's sovereignty outcome and the mentor. The first time it is shown it has
// its ServerStatus load the feature flags and the mentor status, and it follows the sovereignty
// store for the run shield. Until the features arrive (and when they fail or are empty) it shows
// nothing and takes no space.
class StatusStrip : public QWidget {
    Q_OBJECT
public:
    // The strip takes `status` as its child.
    StatusStrip(ServerStatus *status, SovereigntyStore *sovereignty, QWidget *parent = nullptr);

    ServerStatus *serverStatus() const { return m_status; }
    // The chips shown, left to right in reading order.
    QList<status_chips::Chip> chips() const { return m_shown; }
    QList<StatusChip *> chipWidgets() const { return m_widgets; }

protected:
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void redraw();

    ServerStatus *m_status;
    QPointer<SovereigntyStore> m_sovereignty;
    QHBoxLayout *m_row = nullptr;
    QSpacerItem *m_tail = nullptr; // owned by the layout
    QList<StatusChip *> m_widgets;
    QList<status_chips::Chip> m_shown;
};
