#pragma once

#include "core/json_util.h"

#include <QCoroTask>
#include <QObject>

#include <memory>
#include <optional>

class ApiClient;
class ApiSession;

// What the server says of itself: its feature flags and the mentor's status, which the title
// bar's status strip shows, and its health, which the settings page's server status card shows.
// Each part is loaded on its own and tells its own changes.
class ServerStatus : public QObject {
    Q_OBJECT
public:
    explicit ServerStatus(ApiSession *session, QObject *parent = nullptr);
    ~ServerStatus() override;

    // ---- the feature flags and the mentor ----
    // None until a non-empty answer came; a failed or empty answer leaves them so.
    const std::optional<Json> &features() const { return m_features; }
    const std::optional<Json> &mentor() const { return m_mentor; }
    // Both requests have been answered (or failed).
    bool flagsLoaded() const { return m_flagsLoaded; }
    // Asks for the features, then the mentor status; once for this object's life, later calls
    // do nothing (the server's later changes show when the object is made anew).
    QCoro::Task<> loadFlags();

    // ---- the health ----
    // The last health answer; none while never answered, or when the last check failed.
    const std::optional<Json> &health() const { return m_health; }
    bool checkingHealth() const { return m_checkingHealth; }
    // Asks the server's health again; does nothing while a check runs.
    QCoro::Task<> checkHealth();

Q_SIGNALS:
    void flagsChanged();
    void healthChanged();

private:
    std::unique_ptr<ApiClient> m_api;
    std::optional<Json> m_features;
    std::optional<Json> m_mentor;
    bool m_flagsStarted = false;
    bool m_flagsLoaded = false;
    std::optional<Json> m_health;
    bool m_checkingHealth = false;
    quint64 m_healthGeneration = 0;
};
