#pragma once

#include "core/bytes_status.h"
#include "core/errors.h"
#include "core/json_util.h"
#include "core/models.h"
#include "core/transport.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

class ApiSession;

// The REST API of the server: the helpers every caller shares, the frame all endpoints go
// through, and the client with the endpoints.
namespace api {

// The expiry of a JWT-style token in milliseconds since the epoch, or 0 when it cannot be read.
qint64 tokenExpMs(const QString &token);
// One readable line from a server "detail" value, or the empty text.
QString detailText(const Json &detail);
// The body as text by the charset of its content type: an explicit charset is honoured, JSON
// without one is UTF-8, any other type Latin-1. Malformed bytes become U+FFFD; with `ok` given,
// it is set to false when the bytes were not valid in that charset.
QString decodeBody(const QByteArray &body, const QByteArray &contentType, bool *ok = nullptr);

// One identifier as a single percent-encoded path component: everything but ASCII letters,
// digits and - _ . ! ~ * ' ( ) is written as the percent-encoded bytes of its UTF-8 form.
// Throws std::invalid_argument for "." and "..", which would address another resource.
QString pathComponent(const QString &id);

// The seventeen machine tools this client runs, in the order announced to the server.
const QStringList &machineToolNames();

// A raw GET of a server path or a whole http(s) address, within the session's fetch limit. The
// bearer token goes only to the server's own origin; redirects are followed by hand and the token
// never crosses to another origin. Never throws and never ends the session: any failure gives no
// bytes and status 0.
QCoro::Task<BytesStatus> fetchBytesStatus(ApiSession *session, QString pathOrAddress);

// ---- the frame every endpoint goes through ----
// JSON on the way out ("Content-Type: application/json" on every call) and on the way back. A
// status above 399 throws ApiException (after the 401 rule: a 401 ends the session, except from
// sign-in); a 2xx answer gives the body's JSON, or null for an empty body. Network failures throw
// NetworkError, an unreadable body FormatError. GET follows redirects within the origin only.
// The session's request limit applies unless `options` say otherwise (named, not built inside the
// co_await: GCC 12 destroys such temporaries twice).
struct Answer {
    int status = 0;
    Json body;
    json::Replaced replaced; // where the body's lone surrogates were read as U+FFFD
};
QCoro::Task<Answer> exchange(Transport transport, QByteArray method, QString path, std::optional<Json> body,
                             Transport::Options options);
QCoro::Task<Json> get(Transport transport, QString path);
QCoro::Task<Json> post(Transport transport, QString path, std::optional<Json> body = std::nullopt);
QCoro::Task<Json> patch(Transport transport, QString path, Json body);
QCoro::Task<Json> del(Transport transport, QString path);
// Reads an HTTP answer by the frame's rules.
Json readAnswer(int status, const QByteArray &body, const QByteArray &contentType, json::Replaced *replaced = nullptr);

} // namespace api

// The REST client: every endpoint of the server, on the session it is given. It holds nothing but
// the transport, so any number of clients on one session behave the same, and a call may outlive
// the client that made it. The endpoints are implemented one source per area of the API.
class ApiClient {
public:
    explicit ApiClient(ApiSession *session) : m_transport(session) {}

    // ---- authentication and account ----
    // Throws; a 401 here never ends the session. An answer without a usable access token fails
    // with ApiException(its status, "login: no access_token").
    QCoro::Task<TokenResponse> login(QString username, QString password, std::optional<QString> domain);
    // Outside the frame: no bearer, the session's refresh limit, a 401 ends nothing. Gives the new
    // access token.
    QCoro::Task<QString> refresh(QString token);
    QCoro::Task<Json> me();
    // Each change is sent only when given: updateMe({.email = e}). With the current password, a
    // 401 (a wrong password) is an ApiException that leaves the session alone.
    struct MeChanges {
        std::optional<QString> email = std::nullopt;
        std::optional<QString> newPassword = std::nullopt;
        std::optional<QString> currentPassword = std::nullopt;
    };
    QCoro::Task<Json> updateMe(MeChanges changes);
    // Maps with "id" and "name" (text forms). Never fails: an empty list.
    QCoro::Task<QList<Json>> listDomains();
    // The same for a server address as typed (the sign-in page, before any session is there),
    // asked without a token and without changing the session.
    QCoro::Task<QList<Json>> listDomainsAt(QString address);

    // ---- agent runs ----
    // Never fails; an empty run id sends nothing.
    QCoro::Task<> stopRun(QString runId);
    // The server's runs; an empty list when it lists none, nullopt when the call failed.
    QCoro::Task<std::optional<QList<Json>>> listRuns();
    // No time limit: retried as described at api::RetryTimings, then throws. toolResult renews the
    // token first. A cancel ends the attempt in flight and every retry; without `retry` the body
    // is posted once (a run the user stopped is not kept waiting on the server).
    QCoro::Task<FinalPayload> toolResult(QString requestId, Json results, QString approvalMode, QList<Json> toolSchemas,
                                         Json context, std::optional<QString> model, bool supervisorMode,
                                         std::optional<CancelHandle> cancel = std::nullopt, bool retry = true);
    QCoro::Task<FinalPayload> approve(QString approvalId, Json approvals, QString approvalMode, QList<Json> toolSchemas,
                                      std::optional<QString> model, bool supervisorMode,
                                      std::optional<CancelHandle> cancel = std::nullopt);
    // Never fails.
    QCoro::Task<> ackTurn(QString conversationId, QString assistantTurnId);
    QCoro::Task<Json> boxPubkey();

    // ---- models, features and status ----
    // The usable models: local GGUF models that are present, and every cloud, network and router one.
    QCoro::Task<QList<Json>> listModels();
    QCoro::Task<Json> modelActivity();      // never fails: an empty map
    QCoro::Task<Json> myFeatures();         // never fails: an empty map
    QCoro::Task<QList<Json>> myResources(); // never fails: an empty list
    QCoro::Task<Json> mentorStatus();       // never fails: an empty map
    QCoro::Task<Json> health();

    // ---- governance reports (never fail) ----
    QCoro::Task<> reportUsb(Json payload);
    QCoro::Task<> reportEndpoint(Json payload);

    // ---- conversations, uploads and artifacts ----
    QCoro::Task<> deleteConversation(QString conversationId); // never fails
    // Multipart upload of the file, without a time limit; a file that cannot be opened throws
    // std::runtime_error.
    QCoro::Task<Json> uploadFile(QString filePath, QString conversationId);
    QCoro::Task<> deleteArtifact(QString session, QString fileName);

    // ---- scheduled tasks ----
    // Exactly one of the two is set.
    struct ScheduledResult {
        std::optional<QString> refused;
        std::optional<Json> task;
    };
    QCoro::Task<Json> listScheduled();
    QCoro::Task<ScheduledResult> createScheduled(Json task);
    QCoro::Task<ScheduledResult> updateScheduled(QString taskId, Json task);
    // The refusal message of a 409, else nullopt.
    QCoro::Task<std::optional<QString>> runScheduledNow(QString taskId);
    QCoro::Task<> deleteScheduled(QString taskId);

    // ---- calendar ----
    QCoro::Task<QList<Json>> listEvents();
    QCoro::Task<Json> createEvent(Json event);
    QCoro::Task<Json> updateEvent(QString eventId, Json event);
    QCoro::Task<> deleteEvent(QString eventId);

    // ---- user administration ----
    QCoro::Task<QList<AdminUser>> listUsers();
    QCoro::Task<> createUser(QString username, QString email, QString password, QString role);
    QCoro::Task<> deleteUser(QString userId);
    QCoro::Task<> resetUserPassword(QString userId, QString newPassword);
    QCoro::Task<> setUserLock(QString userId, bool locked);
    QCoro::Task<> setUserRole(QString userId, QString role);

private:
    Transport m_transport;
};
