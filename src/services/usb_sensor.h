#pragma once

// The removable drive sensor: which removable drives appeared since the previous look, and the
// report the server's governance page receives for each.

#include "core/json_util.h"

#include <QCoroTask>
#include <QList>
#include <QString>

#include <optional>

// One removable drive.
struct UsbDevice {
    QString label;  // the volume name, or "removable drive" when it has none
    QString serial; // the volume serial number (on Linux the file system's UUID), possibly empty
    QString mount;  // where it is reached: a drive letter with its colon, a mount point or a device path

    // Two listings name the same drive when their keys are equal.
    QString key() const;
    bool operator==(const UsbDevice &) const = default;
};

class UsbSensor {
public:
    // The drives present now and absent from the previous successful listing. The first successful
    // listing of the process only sets what is known, and a failed one changes nothing, so neither
    // ever makes a drive that was there all along look new. Empty while another call runs. Never
    // fails.
    static QCoro::Task<QList<UsbDevice>> newlyAttached();
    // The removable-drive report for one drive.
    static QCoro::Task<Json> report(UsbDevice device);
    // The removable drives present now, or none when the listing failed (the query could not start,
    // failed, outlasted its limit or printed what cannot be read).
    static QCoro::Task<std::optional<QList<UsbDevice>>> listRemovable();

    // The Windows listing: one "id|volume name|serial" line per drive.
    static std::optional<QList<UsbDevice>> parseDriveLines(const QString &text);
    // The Linux listing: lsblk's JSON, the file systems on removable or hot-plugged USB devices.
    static std::optional<QList<UsbDevice>> parseLsblk(const QString &text);

    // How long a listing may take (8 s); tests shorten it.
    static void setListLimitMs(int ms);
    // Forgets the previous listing, as at the start of the process.
    static void forgetPrevious();
};
