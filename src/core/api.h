#pragma once

#include "core/errors.h"
#include "core/json_util.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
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

private:
    friend class ApiFrameProbe; // tests drive the frame directly

    // The frame every endpoint goes through. A status above 399 throws ApiException (after the
    // 401 rule); a 2xx answer gives the body's JSON, or null for an empty body. Network failures
    // throw NetworkError, an unreadable body FormatError.
    QCoro::Task<Json> get(QString path);
    QCoro::Task<Json> post(QString path, std::optional<Json> body = std::nullopt);
    QCoro::Task<Json> patch(QString path, Json body);
    QCoro::Task<Json> del(QString path);
    QCoro::Task<Json> send(QByteArray method, QString path, std::optional<Json> body);
    // Reads an HTTP answer by the frame's rules (shared with the upload).
    static Json readAnswer(int status, const QByteArray &body, const QByteArray &contentType,
                           const QString &path);
    [[noreturn]] static void fail(int status, const QByteArray &body, const QByteArray &contentType,
                                  const QString &path);
};
