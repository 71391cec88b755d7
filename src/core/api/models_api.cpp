#include "core/api.h"

// The REST client: models, features and status.

namespace {

bool isKeptModel(const Json &entry)
{
    if (!entry.is_object())
        return false;
    const Json *source = json::member(entry, "source");
    if (!source || !source->is_string())
        return false;
    const std::string &s = source->get_ref<const std::string &>();
    if (s == "cloud" || s == "network" || s == "router")
        return true;
    if (s != "local")
        return false;
    const Json *status = json::member(entry, "status");
    const Json *fmt = json::member(entry, "fmt");
    const bool missing = status && status->is_string() && status->get_ref<const std::string &>() == "missing";
    return !missing && fmt && fmt->is_string() && fmt->get_ref<const std::string &>() == "gguf";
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
        const Json *list = json::member(answer, "resources");
        if (list && list->is_array())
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
