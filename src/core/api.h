#pragma once

#include "core/errors.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class ApiClient;
class ApiFrameProbe;

// The client's single road to the server's REST API: the process-wide session settings, the
// shared client and a few helpers that the stream, the error reporter and the downloads reuse.
namespace api {

// ---- session settings (one set per process, written only on the UI loop) ----
QString backendBase();
// Trims the text and drops every trailing "/".
void setBackendBase(const QString &base);
std::optional<QString> authToken();
void setAuthToken(std::optional<QString> token);
void setOnSessionExpired(std::function<void()> hook);
void setRenewHook(std::function<QCoro::Task<>()> hook);

// Calls the session-expired hook when one is set.
void notifySessionExpired();
// Awaits the renew hook when one is set.
QCoro::Task<> renewForRun();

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
// The base address followed by the path, with percent-encodings kept exactly as written.
QUrl addressFor(const QString &path);
// True when both addresses have the same scheme, host and port.
bool sameOrigin(const QUrl &a, const QUrl &b);

// The seventeen machine tools this client runs, in the order announced to the server.
const QStringList &machineToolNames();

struct BytesStatus {
    std::optional<QByteArray> bytes;
    int status = 0;
};
// A raw GET of a server path or a whole http(s) address. The bearer token goes only to the
// server's own origin; redirects are followed by hand and the token never crosses to another
// origin. Never throws: any failure gives no bytes and status 0.
QCoro::Task<BytesStatus> fetchBytesStatus(QString pathOrAddress);

// Time limits of the few requests that have one; tests shorten them.
struct Timeouts {
    int fetchMs = 120'000;
    int refreshMs = 15'000;
};
Timeouts &timeouts();

// The retry of tool results and approvals: the same body is posted until it is answered with a
// readable payload. Failures that are not ApiException (network, unreadable answer) and 502-504
// get at most three back-off retries in all, after backoffMs, twice and four times that; 409 and
// 425 are retried every conflictWaitMs without counting. No retry starts once deadlineMs have
// passed since the call. Tests replace the clock and the wait to walk the policy without waiting.
struct RetryTimings {
    qint64 deadlineMs = 3'570'000;
    int backoffMs = 400;
    int conflictWaitMs = 1'000;
    std::function<qint64()> now;               // milliseconds on a monotonic clock; empty: the default
    std::function<QCoro::Task<>(int ms)> wait; // empty: wait on the event loop
};
RetryTimings &retryTimings();

// The manager shared by all one-shot requests (the streamed run keeps its own).
QNetworkAccessManager &network();
// The shared client most screens use.
ApiClient &api();

} // namespace api

// The REST client. It has no state of its own: everything it reads is in the module settings, so
// any number of instances behave the same.
class ApiClient {
public:
    ApiClient() = default;

    // ---- authentication and account ----
    // Throws; a 401 here never ends the session.
    QCoro::Task<TokenResponse> login(QString username, QString password, std::optional<QString> domain);
    // Outside the frame: no bearer, 15 s. Gives the new access token.
    QCoro::Task<QString> refresh(QString token);
    QCoro::Task<Json> me();
    // Each change is sent only when given: updateMe({.email = e}).
    struct MeChanges {
        std::optional<QString> email = std::nullopt;
        std::optional<QString> newPassword = std::nullopt;
        std::optional<QString> currentPassword = std::nullopt;
    };
    QCoro::Task<Json> updateMe(MeChanges changes);
    // Maps with "id" and "name" (text forms). Never fails: an empty list.
    QCoro::Task<QList<Json>> listDomains();

    // ---- agent runs ----
    // Never fails; an empty run id sends nothing.
    QCoro::Task<> stopRun(QString runId);
    // The server's runs; an empty list when it lists none, nullopt when the call failed.
    QCoro::Task<std::optional<QList<Json>>> listRuns();
    // Retried as described at api::RetryTimings, then throws. toolResult renews the token first.
    QCoro::Task<FinalPayload> toolResult(QString requestId, Json results, QString approvalMode,
                                         QList<Json> toolSchemas, Json context,
                                         std::optional<QString> model, bool supervisorMode);
    QCoro::Task<FinalPayload> approve(QString approvalId, Json approvals, QString approvalMode,
                                      QList<Json> toolSchemas, std::optional<QString> model,
                                      bool supervisorMode);
    // Never fails.
    QCoro::Task<> ackTurn(QString conversationId, QString assistantTurnId);
    QCoro::Task<Json> boxPubkey();

    // ---- models, features and status ----
    // The usable models: local GGUF models that are present, and every cloud, network and router one.
    QCoro::Task<QList<Json>> listModels();
    QCoro::Task<Json> modelActivity(); // never fails: an empty map
    QCoro::Task<Json> myFeatures();    // never fails: an empty map
    QCoro::Task<QList<Json>> myResources(); // never fails: an empty list
    QCoro::Task<Json> mentorStatus();  // never fails: an empty map
    QCoro::Task<Json> health();

    // ---- governance reports (never fail) ----
    QCoro::Task<> reportUsb(Json payload);
    QCoro::Task<> reportEndpoint(Json payload);

    // ---- conversations, uploads and artifacts ----
    QCoro::Task<> deleteConversation(QString conversationId); // never fails
    // Multipart upload of the file; a file that cannot be opened throws std::runtime_error.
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
    friend class ApiFrameProbe; // tests drive the frame directly

    // The frame every endpoint goes through. A status above 399 throws ApiException (after the
    // 401 rule); a 2xx answer gives the body's JSON, or null for an empty body. Network failures
    // throw NetworkError, an unreadable body FormatError.
    // Static, so that a call outlives a temporary client.
    static QCoro::Task<Json> get(QString path);
    static QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt);
    static QCoro::Task<Json> patch(QString path, Json body);
    static QCoro::Task<Json> del(QString path);
    static QCoro::Task<Json> send(QByteArray method, QString path, std::optional<Json> body);
    // Reads an HTTP answer by the frame's rules (shared with the upload).
    static Json readAnswer(int status, const QByteArray &body, const QByteArray &contentType,
                           const QString &path);
    // Posts the same body until it is answered, by the retry policy of tool results and approvals.
    static QCoro::Task<FinalPayload> postWithRetry(QString path, Json body, qint64 deadline);
    [[noreturn]] static void fail(int status, const QByteArray &body, const QByteArray &contentType,
                                  const QString &path);
};
