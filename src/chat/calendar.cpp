/*
 * Keeps the calendar page's state and runs its server calls as spawned coroutines. Loads, deletes
 * and saves each copy the client, await the call, then apply the result only if the object still
 * exists. Loads and saves also check that their request number or save generation is still the
 * newest. Deletes are tracked per event id, and a delete that works starts a reload.
 */
#include "chat/calendar.h"

#include "core/api.h"
#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

namespace calendar {

QString failureText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.toString();
    } catch (...) {
    }
    // Any other failure uses the shared error text, and an empty one becomes "Error", so a failure
    // never shows blank.
    const QString text = ::errorText(error);
    return text.isEmpty() ? QStringLiteral("Error") : text;
}

} // namespace calendar

Calendar::Calendar(ApiSession *session, QObject *parent) : QObject(parent), m_api(std::make_unique<ApiClient>(session))
{
}

Calendar::~Calendar() = default;

void Calendar::reload()
{
    m_loading = true;
    m_error.clear();
    Q_EMIT changed();
    // Each reload bumps the counter: with loads 1 and 2 in flight, only the answer of load 2 is
    // applied.
    async::spawn(runLoad(++m_loadRequest));
}

QCoro::Task<> Calendar::runLoad(quint64 request)
{
    QPointer<Calendar> self(this);
    // The client is copied so the call does not touch m_api after suspending; self guards against
    // the object being gone on resume.
    ApiClient api = *m_api;
    QList<Json> events;
    QString error;
    try {
        auto work = api.listEvents();
        events = co_await std::move(work);
    } catch (...) {
        error = calendar::failureText(std::current_exception());
    }
    // A newer load was started meanwhile: its answer is the one to show.
    if (!self || request != m_loadRequest)
        co_return;
    m_loading = false;
    m_error = error;
    // A failed load leaves the previous events on show beside the error.
    if (error.isEmpty())
        m_events = events;
    Q_EMIT changed();
}

void Calendar::deleteEvent(const QString &eventId)
{
    // Repeated requests for the same event wait for its delete to finish; a new attempt first
    // clears that event's old error.
    if (m_deleting.contains(eventId))
        return;
    m_deleting.insert(eventId);
    m_deleteErrors.remove(eventId);
    Q_EMIT changed();
    async::spawn(runDelete(eventId));
}

QCoro::Task<> Calendar::runDelete(QString eventId)
{
    QPointer<Calendar> self(this);
    ApiClient api = *m_api;
    QString error;
    try {
        auto work = api.deleteEvent(eventId);
        co_await std::move(work);
    } catch (const ApiException &e) {
        // Gone already is what the user asked for.
        if (e.statusCode != 404)
            error = e.message.isEmpty() ? e.toString() : e.message;
    } catch (...) {
        error = calendar::failureText(std::current_exception());
    }
    if (!self)
        co_return;
    m_deleting.remove(eventId);
    if (error.isEmpty()) {
        // reload() emits changed itself, so this branch sends no separate signal.
        reload();
    } else {
        m_deleteErrors.insert(eventId, error);
        Q_EMIT changed();
    }
}

void Calendar::startEditing()
{
    // An earlier save still running now carries a stale generation, so runSave drops its result.
    ++m_saveGeneration;
    m_saving = false;
    m_saveError.clear();
}

void Calendar::save(std::optional<QString> eventId, Json event)
{
    if (m_saving)
        return;
    m_saving = true;
    m_saveError.clear();
    Q_EMIT saveChanged();
    async::spawn(runSave(m_saveGeneration, std::move(eventId), std::move(event)));
}

QCoro::Task<> Calendar::runSave(quint64 generation, std::optional<QString> eventId, Json event)
{
    QPointer<Calendar> self(this);
    ApiClient api = *m_api;
    QString error;
    try {
        if (eventId) {
            auto work = api.updateEvent(*eventId, std::move(event));
            co_await std::move(work);
        } else {
            auto work = api.createEvent(std::move(event));
            co_await std::move(work);
        }
    } catch (...) {
        error = calendar::failureText(std::current_exception());
    }
    if (!self || generation != m_saveGeneration)
        co_return;
    m_saving = false;
    if (error.isEmpty()) {
        Q_EMIT saved();
        co_return;
    }
    m_saveError = error;
    Q_EMIT saveChanged();
}

#include "moc_calendar.cpp"
