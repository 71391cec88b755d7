#pragma once

#include "core/enum_names.h"

#include <QObject>

#include <array>

// The theme modes the user can choose; system follows the desktop.
enum class ThemeMode { system, light, dark };

// Stored as "system", "light" or "dark"; exactly these, so "Dark" reads as no mode.
constexpr auto enumNames(ThemeMode)
{
    return std::array{EnumName{ThemeMode::system, "system"}, EnumName{ThemeMode::light, "light"},
                      EnumName{ThemeMode::dark, "dark"}};
}

// The chosen theme mode, persisted as bx_theme_mode. Any stored text but "light" or "dark"
// (another spelling included) reads as system.
class ThemeController : public QObject {
    Q_OBJECT
public:
    explicit ThemeController(QObject *parent = nullptr);

    void init();
    ThemeMode mode() const { return m_mode; }
    // Does nothing for the current mode; otherwise updates, notifies, then writes.
    void setMode(ThemeMode mode);

Q_SIGNALS:
    void changed();

private:
    ThemeMode m_mode = ThemeMode::system;
};
