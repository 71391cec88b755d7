/*
 * Loads the server's feature flags and keeps what the chat reads: image analysis, the sensor
 * switch and the transcript capability tied to the base it came from. start() runs the first load
 * once, behind a completion a turn can wait on, then starts the refresh timer.
 */
#include "chat/feature_flags.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/server_transcript.h"

#include <QPointer>
#include <QStringList>

#include <utility>

FeatureFlags::FeatureFlags(ApiSession *session, int refreshEveryMs, QObject *parent)
    : QObject(parent), m_session(session)
{
    m_refreshTimer.setInterval(refreshEveryMs);
}

FeatureFlags::~FeatureFlags()
{
    dispose();
}

void FeatureFlags::open()
{
    // Once disposed, the object can never be shown again.
    if (!m_disposed)
        m_opened = true;
}

void FeatureFlags::dispose()
{
    m_disposed = true;
    m_refreshTimer.stop();
}

void FeatureFlags::start()
{
    if (!m_featuresLoad) {
        Completion<Json> first;
        m_featuresLoad = first;
        const QPointer<FeatureFlags> self(this);
        // self and first are coroutine parameters, not captures, so they live in the frame after
        // the lambda is gone; the completion gets an empty object whatever the load applied.
        async::spawn([](QPointer<FeatureFlags> self, Completion<Json> first) -> QCoro::Task<> {
            if (self) {
                auto load = self->load();
                co_await std::move(load);
            }
            first.complete(Json::object());
        }(self, first));
    }
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { async::spawn(load()); });
    m_refreshTimer.start();
}

QCoro::Task<> FeatureFlags::load()
{
    const QPointer<FeatureFlags> self(this);
    // Read before the request, so the result is tied to the server that was asked.
    const QString base = m_session ? m_session->base() : QString();
    ApiClient client(m_session);
    auto asking = client.myFeatures();
    const Json features = co_await std::move(asking);
    if (!self || !isShown())
        co_return;
    QStringList enabled;
    if (const Json *list = json::member(features, "enabled_features"); list && !list->is_null()) {
        // A non-array list or any non-string item discards the whole load, with no signal; a
        // missing or null list means no features.
        if (!list->is_array())
            co_return;
        for (const Json &item : *list) {
            if (!item.is_string())
                co_return;
            enabled << json::textForm(item);
        }
    }
    applyFeatures(features, base);
    const Json *sensor = json::member(features, "endpoint_sensor");
    m_sensorsEnabled = sensor && sensor->is_boolean() && sensor->get<bool>();
    setImageAnalysis(enabled.contains(QStringLiteral("multimodal.image_analysis")));
    Q_EMIT featuresChanged();
}

void FeatureFlags::applyFeatures(const Json &features, const QString &base)
{
    m_serverTranscript = server_transcript::capabilityFrom(features);
    m_featuresBase = base;
}

std::optional<int> FeatureFlags::serverTranscriptFor(const QString &base) const
{
    // Also empty before any load, when no base is stored.
    if (m_featuresBase != base)
        return std::nullopt;
    return m_serverTranscript;
}

void FeatureFlags::setImageAnalysis(bool on)
{
    m_imageAnalysis = on;
    Q_EMIT imageAnalysisSet(on);
}
