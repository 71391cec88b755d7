#pragma once

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

// The theme modes the user can choose.
enum class ThemeMode { system, light, dark };

namespace theme_mode {
// "system", "light" or "dark".
QString name(ThemeMode mode);
// Exactly "light" or "dark"; anything else (another spelling included) is system.
ThemeMode parse(const std::optional<QString> &stored);
} // namespace theme_mode

// The chosen theme mode, persisted as bx_theme_mode.
class ThemeController : public QObject {
    Q_OBJECT
public:
    explicit ThemeController(QObject *parent = nullptr);

    QCoro::Task<> init();
    ThemeMode mode() const { return m_mode; }
    // Does nothing for the current mode; otherwise updates, notifies, then writes.
    QCoro::Task<> setMode(ThemeMode mode);

Q_SIGNALS:
    void changed();

private:
    ThemeMode m_mode = ThemeMode::system;
};
