#pragma once

#include "core/state/theme_mode.h"
#include "platform/color_scheme.h"
#include "ui/kit/theme.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>

#include <optional>

class QVariantAnimation;
class QWidget;

namespace theme {
// The brightness in effect: the mode's own, or for "system" the desktop's preference, or when the
// desktop states none, the lightness of the platform's palette.
Brightness resolveBrightness(ThemeMode mode, platform::ColorScheme desktop, const QPalette &platformPalette);
} // namespace theme

// Puts the light or the dark theme into effect for a mode and changes between them with a short
// cross-fade: every visible window is covered by a picture of its old look that fades out over the
// new one, so each pixel passes linearly from the old theme's colour to the new one's. The root
// owns one; the mode comes from the theme store.
class ThemeSwitcher : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultTransitionMs = 200;

    // Follows the desktop's preference through a platform watcher unless watchDesktop is false
    // (tests then feed the desktop's scheme through setDesktopScheme).
    explicit ThemeSwitcher(QObject *parent = nullptr, bool watchDesktop = true);
    ~ThemeSwitcher() override;

    ThemeMode mode() const { return m_mode; }
    // The brightness in effect for the mode and the desktop.
    Brightness brightness() const;

    // Sets the mode; a change of the brightness in effect applies the other theme.
    void setMode(ThemeMode mode);
    // The desktop's preference; used while the mode is system.
    void setDesktopScheme(platform::ColorScheme scheme);

    // The length of the cross-fade; 0 applies a new theme at once.
    void setTransitionMs(int ms) { m_transitionMs = ms; }

    // The running cross-fade, or null; tests can pause it and set its time.
    QVariantAnimation *transition() const { return m_fade; }

    // Applies the theme of the current brightness without a transition (at start-up).
    void applyNow();

Q_SIGNALS:
    // The theme in effect changed (theme::current() holds the new one).
    void themeChanged();

private:
    void update(bool animate);
    void startFade();
    void endFade();
    // The picture of what a window shows now; its buffer is kept for the next change.
    QImage pictureOf(QWidget *window);

    ThemeMode m_mode = ThemeMode::system;
    platform::ColorScheme m_desktop = platform::ColorScheme::Unknown;
    std::optional<Brightness> m_applied;
    int m_transitionMs = defaultTransitionMs;
    platform::ColorSchemeWatcher *m_watcher = nullptr;
    QVariantAnimation *m_fade = nullptr;
    QList<QPointer<QWidget>> m_covers;
    // The pictures of the last change by window, reused while the window keeps its size: a fresh
    // buffer of a whole window costs more to allocate than to fill.
    QHash<QWidget *, QImage> m_pictures;
};
