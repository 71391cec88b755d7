#include "platform/machine_id.h"

#include <QFile>

namespace platform {

QString installationId()
{
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The file holds 32 hex digits and a line break; anything much longer is not an id.
        const QString id = QString::fromLatin1(file.read(256)).trimmed();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

} // namespace platform
