#pragma once

#include "core/json_util.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class ApiClient;
class ApiSession;

namespace calendar {

// The text form of a caught failure: an ApiException's "ApiException(status): message", else
// its message.
QString failureText(std::exception_ptr error);

} // namespace calendar

// The calendar page without its widgets: the signed-in user's events on the server, the load in
// flight and its failure, the deletes under way and the failures of deletes, and the event
// editor's save. The page and its editor show this state and call these operations.
class Calendar : public QObject {
    Q_OBJECT
public:
    explicit Calendar(ApiSession *session, QObject *parent = nullptr);
    ~Calendar() override;

    // The events of the last applied answer, in the server's order.
    QList<Json> events() const { return m_events; }
    // True from the start until the newest load's answer (or failure) is applied.
    bool isLoading() const { return m_loading; }
    // The text form of the newest load's failure; empty after a successful one.
    QString errorText() const { return m_error; }
    // Whether a delete of that event is under way.
    bool isDeleting(const QString &eventId) const { return m_deleting.contains(eventId); }
    // The text of that event's failed delete; empty when none.
    QString deleteError(const QString &eventId) const { return m_deleteErrors.value(eventId); }

    // Loads the list; an older answer still on its way is then dropped.
    void reload();
    // Deletes the event at once; does nothing while its delete runs. A delete that worked (or
    // found the event gone already) reloads the list.
    void deleteEvent(const QString &eventId);

    // ---- the editor's save ----
    // An editor opens: a save an earlier one left running no longer reaches it.
    void startEditing();
    // Sends the event map: a new event without `eventId`, else a change of that event. Nothing
    // while a save is under way.
    void save(std::optional<QString> eventId, Json event);
    bool isSaving() const { return m_saving; }
    // The failure's text form of the last save; empty when none or while it runs.
    QString saveError() const { return m_saveError; }

Q_SIGNALS:
    // The events, the loading flag, the error or a delete's state changed.
    void changed();
    // A save started or failed.
    void saveChanged();
    // The server stored the event.
    void saved();

private:
    QCoro::Task<> runLoad(quint64 request);
    QCoro::Task<> runDelete(QString eventId);
    QCoro::Task<> runSave(quint64 generation, std::optional<QString> eventId, Json event);

    std::unique_ptr<ApiClient> m_api;
    QList<Json> m_events;
    bool m_loading = true;
    QString m_error;
    quint64 m_loadRequest = 0;
    QSet<QString> m_deleting;
    QHash<QString, QString> m_deleteErrors;

    bool m_saving = false;
    QString m_saveError;
    quint64 m_saveGeneration = 0;
};
