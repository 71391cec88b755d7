/*
 * Follows the desktop's color scheme through the settings portal on the session bus. The
 * constructor subscribes to the portal's SettingChanged signal before it asks for the current
 * value asynchronously, so a signal that arrives first wins over a reply that may predate it. Each
 * outcome ends in markSettled: no bus, a signal, a reply, or a failed read.
 */
#include "platform/color_scheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <functional>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Receives the portal's SettingChanged signal (the D-Bus connection needs a slot to call).
class PortalListener : public QObject {
    Q_OBJECT
public:
    std::function<void(const QVariant &)> onChange;

public Q_SLOTS:
    void settingChanged(const QString &ns, const QString &key, const QDBusVariant &value)
    {
        // Other settings the portal signals are ignored, and so is any signal before onChange is
        // set.
        if (ns == kNamespace && key == kKey && onChange)
            onChange(QVariant::fromValue(value));
    }
};

} // namespace

namespace platform {

struct ColorSchemeWatcher::Private {
    PortalListener listener;
    // Set once a change was signalled: a reading that answers later may predate it.
    bool changeSeen = false;
};

ColorSchemeWatcher::ColorSchemeWatcher(QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        markSettled();
        return;
    }
    // A signal stores its value at once and sets changeSeen, so a read reply answering later does
    // not overwrite it.
    d->listener.onChange = [this](const QVariant &value) {
        d->changeSeen = true;
        store(colorSchemeFromPortal(value));
        markSettled();
    };
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), &d->listener,
                SLOT(settingChanged(QString, QString, QDBusVariant)));

    // ReadOne is the current call; portals older than version 2 only have Read (a nested variant).
    const auto ask = [this, bus](const QString &method, auto &&self) -> void {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        call << kNamespace << kKey;
        auto *watch = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(watch, &QDBusPendingCallWatcher::finished, this, [this, method, self, watch]() {
            // deleteLater, not delete, because the watcher is still emitting finished.
            watch->deleteLater();
            const QDBusMessage reply = watch->reply();
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                if (!d->changeSeen)
                    store(colorSchemeFromPortal(reply.arguments().constFirst()));
                markSettled();
                return;
            }
            // Only a ReadOne rejected as unknown is retried, and only once, with Read; any other
            // failure settles without a value.
            if (method == QLatin1String("ReadOne")
                && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
                self(QStringLiteral("Read"), self);
                return;
            }
            markSettled(); // no portal, or it does not know the setting
        });
    };
    ask(QStringLiteral("ReadOne"), ask);
}

ColorSchemeWatcher::~ColorSchemeWatcher() = default;

} // namespace platform

#include "color_scheme_linux.moc"
