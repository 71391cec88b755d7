#pragma once

#include "core/async.h"
#include "core/json_util.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class ApiSession;

// The server's feature flags as the chat page last loaded them: image analysis, the server's
// transcript capability and whether the governance sensors may report. They are loaded when the
// page starts and asked again every ten minutes; a turn waits a little while for the first load.
class FeatureFlags : public QObject {
    Q_OBJECT
public:
    explicit FeatureFlags(ApiSession *session, int refreshEveryMs = 600'000, QObject *parent = nullptr);
    ~FeatureFlags() override;

    // The page is shown from open() until dispose(); nothing started here acts afterwards.
    void open();
    // The first load, which a turn can wait for, and the timer of the later ones.
    void start();
    void dispose();
    bool isShown() const { return m_opened && !m_disposed; }

    QCoro::Task<> load();
    bool imageAnalysis() const { return m_imageAnalysis; }
    void setImageAnalysis(bool on);
    // The server's "endpoint_sensor" flag: the sensors report only while it is set.
    bool sensorsEnabled() const { return m_sensorsEnabled; }

    // The first feature load in flight; a turn waits for it a little while.
    std::optional<Completion<Json>> featuresLoad() const { return m_featuresLoad; }
    void setFeaturesLoad(Completion<Json> load) { m_featuresLoad = std::move(load); }
    void applyFeatures(const Json &features, const QString &base);
    // The server's transcript capability, as the flags last loaded from `base` told it.
    std::optional<int> serverTranscriptFor(const QString &base) const;

Q_SIGNALS:
    // A load was applied.
    void featuresChanged();
    // Image analysis was set, changed or not; the attachments drop images it no longer allows.
    void imageAnalysisSet(bool on);

private:
    ApiSession *m_session = nullptr;
    bool m_opened = false;
    bool m_disposed = false;
    bool m_imageAnalysis = false;
    bool m_sensorsEnabled = false;
    QTimer m_refreshTimer;

    std::optional<Completion<Json>> m_featuresLoad;
    std::optional<int> m_serverTranscript;
    std::optional<QString> m_featuresBase;
};
