/*
 * Turns the desktop portal's and the Windows registry's color preference values into a
 * ColorScheme, and holds the watcher's current scheme and settled flag. Portal values may arrive
 * wrapped in D-Bus variants and are unwrapped first; anything that is not a recognised number maps
 * to Unknown.
 */
#include "platform/color_scheme.h"

#include <QDBusVariant>

namespace platform {

ColorScheme colorSchemeFromPortal(const QVariant &value)
{
    QVariant v = value;
    // Settings.Read answers a variant inside a variant; ReadOne and SettingChanged give one.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    bool ok = false;
    const uint n = v.toUInt(&ok);
    // A string is refused even when it parses, so the text "1" gives Unknown rather than Dark.
    if (!ok || v.metaType().id() == QMetaType::QString)
        return ColorScheme::Unknown;
    switch (n) {
    case 1:
        return ColorScheme::Dark;
    case 2:
        return ColorScheme::Light;
    default:
        return ColorScheme::Unknown;
    }
}

ColorScheme colorSchemeFromAppsUseLightTheme(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return ColorScheme::Unknown;
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok)
        return ColorScheme::Unknown;
    if (n == 0)
        return ColorScheme::Dark;
    if (n == 1)
        return ColorScheme::Light;
    return ColorScheme::Unknown;
}

ColorScheme ColorSchemeWatcher::scheme() const
{
    return m_scheme;
}

bool ColorSchemeWatcher::isSettled() const
{
    return m_settled;
}

void ColorSchemeWatcher::store(ColorScheme scheme)
{
    // Storing the same scheme again emits nothing, so schemeChanged marks only real changes.
    if (scheme == m_scheme)
        return;
    m_scheme = scheme;
    Q_EMIT schemeChanged(scheme);
}

void ColorSchemeWatcher::markSettled()
{
    m_settled = true;
}

} // namespace platform
