/*
 * Lists removable drives by running a platform query (PowerShell's CIM logical disks on Windows,
 * lsblk's JSON elsewhere), parses the output into UsbDevice values, and reports which ones are new
 * since the previous successful listing. File-scope state is shared by all the static methods: the
 * listing time limit, the keys of the last successful listing, and a flag that turns away a second
 * newlyAttached() while one is under way. report() then builds the JSON record for one drive, with
 * this machine's identity and a UTC timestamp.
 */
#include "services/usb_sensor.h"

#include "services/endpoint_sensor.h"
#include "services/process_runner.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>

namespace {

// Read by runListing() at each start, so setListLimitMs() only affects listings begun afterwards.
int listLimitMs = 8000;
// None until the first successful listing; newlyAttached() uses that to report nothing the first
// time rather than every drive present.
std::optional<QSet<QString>> previousKeys;
bool listing = false;

// Shared by both parsers, so a nameless drive gets the same label, and so the same key, on either
// platform.
const QString NoLabel = QStringLiteral("removable drive");

// Lives in the coroutine frame across the co_await, so the flag stays set for the whole listing
// and is cleared on every exit, including an exception.
struct ListingGuard {
    ListingGuard() { listing = true; }
    ~ListingGuard() { listing = false; }
    ListingGuard(const ListingGuard &) = delete;
    ListingGuard &operator=(const ListingGuard &) = delete;
};

// Empty for a missing key and also for a non-string value such as JSON null, which lsblk prints
// for unset columns.
QString textOr(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? json::toQString(it->get<std::string>()) : QString();
}

// lsblk gives flags as booleans; before util-linux 2.33 as "1" and "0".
bool flag(const Json &obj, const char *key)
{
    const auto it = obj.find(key);
    if (it == obj.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string())
        return it->get<std::string>() == "1";
    if (it->is_number_integer())
        return it->get<int>() == 1;
    return false;
}

// Walks the device tree depth first. A partition inherits `removable` from its parent disk, so the
// partitions of a USB stick count even when only the disk carries the rm or hotplug flag. Nesting
// deeper than 8 levels is not followed.
void collectLsblk(const Json &devices, bool removableAbove, QList<UsbDevice> &drives, int depth)
{
    if (!devices.is_array() || depth > 8)
        return;
    for (const Json &device : devices) {
        if (!device.is_object())
            continue;
        // Hot-plugged counts only on the usb transport, so other hot-pluggable buses are left out
        // unless rm is set.
        const bool removable = removableAbove || flag(device, "rm")
                               || (flag(device, "hotplug") && textOr(device, "tran") == QLatin1String("usb"));
        // Optical drives are removable media too, but not removable drives.
        const bool optical = textOr(device, "type") == QLatin1String("rom");
        // Only entries with a file system become drives; a bare disk without one is skipped, but
        // its children are still walked.
        if (removable && !optical && !textOr(device, "fstype").isEmpty()) {
            const QString label = textOr(device, "label");
            QString mount = textOr(device, "mountpoint");
            // Falls back from the mount point to the device path, then to "/dev/" plus the name
            // for output without a path column; e.g. an unmounted "sdb1" with no path gives
            // "/dev/sdb1".
            if (mount.isEmpty())
                mount = textOr(device, "path");
            if (mount.isEmpty() && !textOr(device, "name").isEmpty())
                mount = QLatin1String("/dev/") + textOr(device, "name");
            drives.append({label.isEmpty() ? NoLabel : label, textOr(device, "uuid"), mount});
        }
        // The computed `removable`, not the parent's raw flag, is handed down, so it passes
        // through every level below.
        if (const auto children = device.find("children"); children != device.end())
            collectLsblk(*children, removable, drives, depth + 1);
    }
}

QCoro::Task<std::optional<QString>> runListing()
{
#ifdef Q_OS_WIN
    // Prints one "DeviceID|VolumeName|VolumeSerialNumber" line per removable logical disk, the
    // format parseDriveLines() reads.
    auto query = proc::outputOf(
        QStringLiteral("powershell"),
        {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
         QStringLiteral("Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=2' | ForEach-Object { $_.DeviceID + "
                        "'|' + $_.VolumeName + '|' + $_.VolumeSerialNumber }")},
        listLimitMs);
#else
    // The columns asked for are exactly the keys collectLsblk() reads.
    auto query = proc::outputOf(QStringLiteral("lsblk"),
                                {QStringLiteral("-J"), QStringLiteral("-o"),
                                 QStringLiteral("NAME,PATH,TYPE,RM,HOTPLUG,TRAN,FSTYPE,LABEL,UUID,MOUNTPOINT")},
                                listLimitMs);
#endif
    co_return co_await std::move(query);
}

} // namespace

// Falls back to label and mount when there is no serial; e.g. label "removable drive" at
// "/dev/sdb1" gives "removable drive@/dev/sdb1".
QString UsbDevice::key() const
{
    return serial.isEmpty() ? label + QLatin1Char('@') + mount : serial;
}

void UsbSensor::setListLimitMs(int ms)
{
    listLimitMs = ms;
}

void UsbSensor::forgetPrevious()
{
    previousKeys.reset();
}

// Accepts both line-ending styles and skips blank lines. Missing pieces read as empty through
// value(); e.g. "E:|BACKUP|1A2B" gives label BACKUP, serial 1A2B, mount "E:", while "E:" alone
// gives label "removable drive" with empty serial.
std::optional<QList<UsbDevice>> UsbSensor::parseDriveLines(const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r?\n"));
    QList<UsbDevice> drives;
    for (const QString &raw : text.split(lineBreak)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const QStringList pieces = line.split(QLatin1Char('|'));
        const QString label = pieces.value(1);
        drives.append({label.isEmpty() ? NoLabel : label, pieces.value(2), pieces.value(0)});
    }
    return drives;
}

// None when the text is not a JSON object with a "blockdevices" array; an array with no removable
// file systems gives an empty list instead.
std::optional<QList<UsbDevice>> UsbSensor::parseLsblk(const QString &text)
{
    const std::optional<Json> doc = json::tryParse(text.toUtf8());
    if (!doc || !doc->is_object())
        return std::nullopt;
    const auto devices = doc->find("blockdevices");
    if (devices == doc->end() || !devices->is_array())
        return std::nullopt;
    QList<UsbDevice> drives;
    collectLsblk(*devices, false, drives, 0);
    return drives;
}

// The parser is chosen at compile time to match the query runListing() ran.
QCoro::Task<std::optional<QList<UsbDevice>>> UsbSensor::listRemovable()
{
    const std::optional<QString> output = co_await runListing();
    if (!output)
        co_return std::nullopt;
#ifdef Q_OS_WIN
    co_return parseDriveLines(*output);
#else
    co_return parseLsblk(*output);
#endif
}

QCoro::Task<QList<UsbDevice>> UsbSensor::newlyAttached()
{
    // Two overlapping calls would both compare with the same previous listing and report one new
    // drive twice.
    if (listing)
        co_return {};
    const ListingGuard guard;
    std::optional<QList<UsbDevice>> drives;
    try {
        // An exception from the listing is treated like a failed listing, so this call still never
        // throws.
        drives = co_await listRemovable();
    } catch (...) {
        drives.reset();
    }
    // A failed listing returns before previousKeys is touched, so the next success compares with
    // the last good listing.
    if (!drives)
        co_return {};
    QSet<QString> keys;
    for (const UsbDevice &drive : *drives)
        keys.insert(drive.key());
    QList<UsbDevice> fresh;
    // Comparison is by key, so a drive whose key matches one from before is not new even if
    // another field differs.
    if (previousKeys) {
        for (const UsbDevice &drive : *drives) {
            if (!previousKeys->contains(drive.key()))
                fresh.append(drive);
        }
    }
    // Replaced only after a successful listing; on the first, `fresh` stays empty.
    previousKeys = std::move(keys);
    co_return fresh;
}

// The two identity lookups are awaited one after the other before the object is assembled.
QCoro::Task<Json> UsbSensor::report(UsbDevice device)
{
    const QString id = co_await EndpointSensor::machineId();
    const bool strong = EndpointSensor::machineIdStrong();
    const QString host = QSysInfo::machineHostName();
    const QString ip = co_await EndpointSensor::localIp();
    Json drive = Json::object();
    drive["label"] = json::toStd(device.label);
    drive["serial"] = json::toStd(device.serial);
    drive["mount"] = json::toStd(device.mount);
    Json report = Json::object();
    report["machine_id"] = json::toStd(id);
    report["machine_id_strong"] = strong;
    report["hostname"] = json::toStd(host);
    report["ip"] = json::toStd(ip);
    report["device"] = std::move(drive);
    // UTC with milliseconds, so reports from machines in different time zones sort together.
    report["at"] = json::toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    co_return report;
}
