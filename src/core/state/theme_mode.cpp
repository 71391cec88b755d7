#include "core/state/theme_mode.h"

#include "core/prefs.h"

#include <QPointer>

namespace {
const QString kThemeMode = QStringLiteral("bx_theme_mode");
} // namespace

namespace theme_mode {

QString name(ThemeMode mode)
{
    switch (mode) {
    case ThemeMode::light:
        return QStringLiteral("light");
    case ThemeMode::dark:
        return QStringLiteral("dark");
    case ThemeMode::system:
        break;
    }
    return QStringLiteral("system");
}

ThemeMode parse(const std::optional<QString> &stored)
{
    if (stored == QLatin1String("light"))
        return ThemeMode::light;
    if (stored == QLatin1String("dark"))
        return ThemeMode::dark;
    return ThemeMode::system;
}

} // namespace theme_mode

ThemeController::ThemeController(QObject *parent) : QObject(parent) {}

QCoro::Task<> ThemeController::init()
{
    m_mode = theme_mode::parse(prefs::store().getString(kThemeMode));
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> ThemeController::setMode(ThemeMode mode)
{
    if (mode == m_mode)
        co_return;
    m_mode = mode;
    QPointer<ThemeController> self(this);
    Q_EMIT changed();
    // A listener may have set a newer mode meanwhile; the preferences get the one in memory.
    prefs::store().setString(kThemeMode, theme_mode::name(self ? m_mode : mode));
}

#include "moc_theme_mode.cpp"
