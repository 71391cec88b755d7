/*
 * Runs the endpoint scan after each featuresChanged and a timed look for newly attached drives,
 * sending each result through ApiClient. Each checks the flags' sensor switch before starting and
 * again before sending, and keeps a busy flag so only one pass of its kind runs at once. Set
 * probes replace the system sensors.
 */
#include "chat/governance_sensors.h"

#include "chat/feature_flags.h"
#include "core/api.h"
#include "services/endpoint_sensor.h"

#include <QPointer>

#include <utility>

GovernanceSensors::GovernanceSensors(ApiSession *session, const FeatureFlags *flags, Probes probes, int usbEveryMs,
                                     QObject *parent)
    : QObject(parent), m_session(session), m_flags(flags), m_probes(std::move(probes))
{
    m_usbTimer.setInterval(usbEveryMs);
    // Without flags the sensors are never enabled.
    if (m_flags)
        connect(m_flags, &FeatureFlags::featuresChanged, this, &GovernanceSensors::onFeatures);
}

GovernanceSensors::~GovernanceSensors()
{
    dispose();
}

void GovernanceSensors::open()
{
    if (!m_disposed)
        m_opened = true;
}

void GovernanceSensors::dispose()
{
    m_disposed = true;
    m_usbTimer.stop();
}

void GovernanceSensors::start()
{
    connect(&m_usbTimer, &QTimer::timeout, this, [this] { async::spawn(scanUsb()); });
    m_usbTimer.start();
}

bool GovernanceSensors::enabled() const
{
    return m_flags && m_flags->sensorsEnabled();
}

void GovernanceSensors::onFeatures()
{
    // The first look after the sensors come on only learns which drives are there.
    if (enabled() && !m_wereEnabled)
        UsbSensor::forgetPrevious();
    // Remembered so the drive history is forgotten only on the switch from off to on.
    m_wereEnabled = enabled();
    // Runs on every load; the scan returns at once when disabled or busy.
    async::spawn(maybeScanEndpoint());
}

QCoro::Task<> GovernanceSensors::maybeScanEndpoint()
{
    // One scan at a time: a slow scan is never overtaken by the next feature load's.
    if (!enabled() || m_endpointScanning)
        co_return;
    const QPointer<GovernanceSensors> self(this);
    m_endpointScanning = true;
    std::optional<Json> report;
    // A failing scan is swallowed and leaves no report, so nothing is sent.
    try {
        if (m_probes.endpointScan) {
            auto scanning = m_probes.endpointScan();
            report = co_await std::move(scanning);
        } else {
            auto scanning = EndpointSensor::scan();
            report = co_await std::move(scanning);
        }
    } catch (...) {
    }
    if (!self)
        co_return;
    // Cleared only while the object exists; the switch and shown state are checked again, since
    // either may have changed during the scan.
    m_endpointScanning = false;
    if (!report || !isShown() || !enabled())
        co_return;
    ApiClient client(m_session);
    auto sending = client.reportEndpoint(*report);
    co_await std::move(sending);
}

QCoro::Task<> GovernanceSensors::scanUsb()
{
    // A tick that finds the previous one still reporting leaves the drives to it.
    if (!enabled() || m_usbScanning)
        co_return;
    const QPointer<GovernanceSensors> self(this);
    m_usbScanning = true;
    co_await scanUsbOnce();
    // Cleared only if the object survived the pass.
    if (self)
        m_usbScanning = false;
}

QCoro::Task<> GovernanceSensors::scanUsbOnce()
{
    const QPointer<GovernanceSensors> self(this);
    // Any exception ends the pass silently, leaving the remaining drives unreported.
    try {
        QList<UsbDevice> attached;
        if (m_probes.usbAttached) {
            auto look = m_probes.usbAttached();
            attached = co_await std::move(look);
        } else {
            auto look = UsbSensor::newlyAttached();
            attached = co_await std::move(look);
        }
        // Checked before each drive, so turning the sensors off or hiding the page stops the rest
        // of the list.
        for (const UsbDevice &device : std::as_const(attached)) {
            if (!self || !isShown() || !enabled())
                co_return;
            Json report;
            if (m_probes.usbReport) {
                auto making = m_probes.usbReport(device);
                report = co_await std::move(making);
            } else {
                auto making = UsbSensor::report(device);
                report = co_await std::move(making);
            }
            // Once a report is made only the object and the shown state are checked before
            // sending.
            if (!self || !isShown())
                co_return;
            ApiClient client(m_session);
            auto sending = client.reportUsb(report);
            co_await std::move(sending);
        }
    } catch (...) {
    }
}
