#pragma once

#include <QObject>
#include <QVariant>

#include <memory>

namespace platform {

// The desktop's light or dark preference; unknown when the desktop states none or cannot be asked.
enum class ColorScheme { Unknown, Light, Dark };

// The desktop portal's org.freedesktop.appearance "color-scheme" value, as read or as signalled
// (nested D-Bus variants are unwrapped): 1 prefers dark, 2 prefers light, 0 (no preference) and
// anything else are unknown.
ColorScheme colorSchemeFromPortal(const QVariant &value);

// The Windows "AppsUseLightTheme" value of the current user: 0 is dark, 1 is light; a missing or
// unreadable value is unknown.
ColorScheme colorSchemeFromAppsUseLightTheme(const QVariant &value);

// Follows the desktop's preference. Starts unknown; the first reading arrives without blocking
// (on Linux from the desktop portal over D-Bus, on Windows from the registry) and every later
// change of the desktop setting is signalled.
class ColorSchemeWatcher : public QObject {
    Q_OBJECT
public:
    explicit ColorSchemeWatcher(QObject *parent = nullptr);
    ~ColorSchemeWatcher() override;

    ColorScheme scheme() const;
    // True once the desktop has answered (or could not be asked).
    bool isSettled() const;

Q_SIGNALS:
    void schemeChanged(platform::ColorScheme scheme);

private:
    void store(ColorScheme scheme);
    void markSettled();

    struct Private;
    std::unique_ptr<Private> d;
    ColorScheme m_scheme = ColorScheme::Unknown;
    bool m_settled = false;
};

} // namespace platform
