/*
 * Fetches the server's feature flags, mentor status and health, each coroutine using a copy of the
 * owned ApiClient and checking a QPointer after awaiting. loadFlags runs once per object, asking
 * for features and then the mentor in turn, and emits flagsChanged after non-empty features and
 * again at the end. checkHealth ignores calls while one runs and tags its answer with a generation
 * number before applying it.
 */
#include "chat/server_status.h"

#include "core/api.h"

#include <QPointer>

ServerStatus::ServerStatus(ApiSession *session, QObject *parent)
    : QObject(parent), m_api(std::make_unique<ApiClient>(session))
{
}

ServerStatus::~ServerStatus() = default;

QCoro::Task<> ServerStatus::loadFlags()
{
    if (m_flagsStarted)
        co_return;
    m_flagsStarted = true;
    const QPointer<ServerStatus> self(this);
    ApiClient api = *m_api;
    // One after the other: the mentor chip shows only beside the features.
    auto features = api.myFeatures();
    Json answer = co_await std::move(features);
    if (!self)
        co_return;
    // An empty or non-object answer keeps the features unset and emits nothing yet.
    if (answer.is_object() && !answer.empty()) {
        m_features = std::move(answer);
        Q_EMIT flagsChanged();
    }
    auto mentor = api.mentorStatus();
    Json status = co_await std::move(mentor);
    if (!self)
        co_return;
    if (status.is_object() && !status.empty())
        m_mentor = std::move(status);
    // The flags count as loaded even when both answers were empty.
    m_flagsLoaded = true;
    Q_EMIT flagsChanged();
}

QCoro::Task<> ServerStatus::checkHealth()
{
    if (m_checkingHealth)
        co_return;
    const QPointer<ServerStatus> self(this);
    const quint64 generation = ++m_healthGeneration;
    m_checkingHealth = true;
    Q_EMIT healthChanged();
    ApiClient api = *m_api;
    std::optional<Json> answer;
    try {
        auto asking = api.health();
        answer = co_await std::move(asking);
    } catch (...) {
        // Failed or unreadable: shown as unreachable, reported nowhere else.
    }
    if (!self || generation != m_healthGeneration)
        co_return;
    // A failed check resets the health to none, replacing any earlier answer.
    m_health = std::move(answer);
    m_checkingHealth = false;
    Q_EMIT healthChanged();
}

#include "moc_server_status.cpp"
