/*
 * Keeps the theme mode. init reads bx_theme_mode and emits changed once, even for the default.
 * setMode leaves the update, the signal and the write to the setting.
 */
#include "core/state/theme_mode.h"

#include "core/setting.h"

namespace {
const Setting<ThemeMode> kThemeMode{QStringLiteral("bx_theme_mode"), ThemeMode::system};
} // namespace

ThemeController::ThemeController(QObject *parent) : QObject(parent)
{
}

void ThemeController::init()
{
    m_mode = kThemeMode.read();
    Q_EMIT changed();
}

void ThemeController::setMode(ThemeMode mode)
{
    kThemeMode.change(this, &ThemeController::m_mode, mode, &ThemeController::changed);
}

#include "moc_theme_mode.cpp"
