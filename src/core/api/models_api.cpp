/*
 * Fetches models, model activity, the user's features and resources, mentor status and server
 * health over REST. listModels passes the model list through isKeptModel. listModels and health
 * let failures reach the caller. The other calls swallow any failure and return an empty object or
 * list, so a caller cannot tell a failed request from an empty answer.
 */
#include "core/api.h"

// The REST client: models, features and status.

namespace {

// Cloud, network and router entries are always kept. A local entry is kept only when its fmt is
// gguf and its status is not missing. An entry with no source, or any other source, is dropped.
// Example: source local, fmt gguf, status missing is dropped.
bool isKeptModel(const Json &entry)
{
    const std::optional<QString> source = json::optText(entry, "source");
    if (!source)
        return false;
    if (*source == QLatin1String("cloud") || *source == QLatin1String("network") || *source == QLatin1String("router"))
        return true;
    if (*source != QLatin1String("local"))
        return false;
    const bool missing = json::optText(entry, "status") == QLatin1String("missing");
    return !missing && json::optText(entry, "fmt") == QLatin1String("gguf");
}

} // namespace

QCoro::Task<QList<Json>> ApiClient::listModels()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/models"));
    json::requireMap(answer, "models");
    QList<Json> out;
    if (const Json *models = json::strictList(answer, "models"))
        for (const Json &entry : *models)
            if (isKeptModel(entry))
                out.append(entry);
    co_return out;
}

QCoro::Task<Json> ApiClient::modelActivity()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/models/activity"));
        co_return json::requireMap(answer, "activity");
    } catch (...) {
    }
    // Reached only after a failure; the empty object stands for no activity.
    co_return Json::object();
}

QCoro::Task<Json> ApiClient::myFeatures()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/api/governance/my-features"));
        co_return json::requireMap(answer, "features");
    } catch (...) {
    }
    co_return Json::object();
}

QCoro::Task<QList<Json>> ApiClient::myResources()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/api/resources/mine"));
        json::requireMap(answer, "resources");
        QList<Json> out;
        if (const Json *list = json::optList(answer, "resources"))
            for (const Json &entry : *list)
                if (entry.is_object())
                    out.append(entry);
        co_return out;
    } catch (...) {
    }
    co_return QList<Json>();
}

QCoro::Task<Json> ApiClient::mentorStatus()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/api/mentor/status"));
        co_return json::requireMap(answer, "mentor");
    } catch (...) {
    }
    co_return Json::object();
}

QCoro::Task<Json> ApiClient::health()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/health"));
    co_return json::requireMap(answer, "health");
}
