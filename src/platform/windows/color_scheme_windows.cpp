#include "platform/color_scheme.h"

#include <QSettings>
#include <QTimer>

namespace {

const QString kPersonalize = QStringLiteral(
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");

// Windows announces a change of this setting only through a window message; reading one registry
// value every few seconds is cheaper than a hidden window and just as prompt for the user.
constexpr int kPollMs = 3000;

platform::ColorScheme readAppsUseLightTheme()
{
    const QSettings personalize(kPersonalize, QSettings::NativeFormat);
    return platform::colorSchemeFromAppsUseLightTheme(personalize.value(QStringLiteral("AppsUseLightTheme")));
}

} // namespace

namespace platform {

struct ColorSchemeWatcher::Private {
    QTimer poll;
};

ColorSchemeWatcher::ColorSchemeWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    // The first reading is a single registry value: quick enough to take here, but signalled
    // from the event loop like the portal's answer on Linux.
    QTimer::singleShot(0, this, [this]() {
        store(readAppsUseLightTheme());
        markSettled();
    });
    d->poll.setInterval(kPollMs);
    connect(&d->poll, &QTimer::timeout, this, [this]() { store(readAppsUseLightTheme()); });
    d->poll.start();
}

ColorSchemeWatcher::~ColorSchemeWatcher() = default;

} // namespace platform
