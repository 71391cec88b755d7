/*
 * Sends the calendar calls through the shared frame. Event lists are filtered down to their map
 * entries, a single event must come back as a map, and event ids are escaped into the path with
 * api::pathComponent.
 */
#include "core/api.h"

// The REST client: the calendar.

namespace {

// The map entries of a list member (a list or absent; another type fails the answer).
QList<Json> mapEntries(const Json &answer, const char *key)
{
    QList<Json> out;
    if (const Json *list = json::strictList(answer, key))
        for (const Json &entry : *list)
            if (entry.is_object())
                out.append(entry);
    return out;
}

} // namespace

QCoro::Task<QList<Json>> ApiClient::listEvents()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/api/calendar/events"));
    // The answer must be a map. Non-map entries in "events" are dropped silently, while an
    // "events" value that is not a list fails the whole answer.
    co_return mapEntries(json::requireMap(answer, "events"), "events");
}

QCoro::Task<Json> ApiClient::createEvent(Json event)
{
    const Json answer = co_await api::post(m_transport, QStringLiteral("/api/calendar/events"), std::move(event));
    co_return json::requireMap(answer, "event");
}

QCoro::Task<Json> ApiClient::updateEvent(QString eventId, Json event)
{
    // An update goes out as a PATCH, so the event body carries only the fields being changed.
    const Json answer = co_await api::patch(m_transport,
                                            QStringLiteral("/api/calendar/events/") + api::pathComponent(eventId),
                                            std::move(event));
    co_return json::requireMap(answer, "event");
}

QCoro::Task<> ApiClient::deleteEvent(QString eventId)
{
    co_await api::del(m_transport, QStringLiteral("/api/calendar/events/") + api::pathComponent(eventId));
}
