#pragma once

#include "core/async.h"
#include "core/json_util.h"
#include "services/usb_sensor.h"

#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

class ApiSession;
class FeatureFlags;

// The two governance sensors of the chat page: after each feature load, the scan of the
// programs talking to AI providers; every 30 s, the removable drives attached since the last
// look. Both report to the server only while its feature flags switch them on.
class GovernanceSensors : public QObject {
    Q_OBJECT
public:
    // Stand-ins for the sensors; empty: the system's own.
    struct Probes {
        std::function<QCoro::Task<std::optional<Json>>()> endpointScan;
        std::function<QCoro::Task<QList<UsbDevice>>()> usbAttached;
        std::function<QCoro::Task<Json>(UsbDevice)> usbReport;
    };

    // The flags outlive the sensors.
    GovernanceSensors(ApiSession *session, const FeatureFlags *flags, Probes probes, int usbEveryMs = 30'000,
                      QObject *parent = nullptr);
    ~GovernanceSensors() override;

    // The page is shown from open() until dispose(); nothing started here acts afterwards.
    void open();
    // The timer of the drives' look.
    void start();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

private:
    bool enabled() const;
    void onFeatures();
    QCoro::Task<> maybeScanEndpoint();
    QCoro::Task<> scanUsb();
    QCoro::Task<> scanUsbOnce();

    ApiSession *m_session = nullptr;
    const FeatureFlags *m_flags = nullptr;
    Probes m_probes;
    bool m_opened = false;
    bool m_disposed = false;
    bool m_wereEnabled = false;
    bool m_endpointScanning = false;
    bool m_usbScanning = false;
    QTimer m_usbTimer;
};
