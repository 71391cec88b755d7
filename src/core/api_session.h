#pragma once

#include "core/async.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace api {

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

} // namespace api

// The session with the server: its address, the bearer token, the news that the server rejected
// the token, and the renewal of the token. Start-up owns the one session of the process and hands
// it to everything that talks to the server; the session store keeps it up to date.
class ApiSession : public QObject {
    Q_OBJECT
public:
    // Time limits of the requests that have one. Streams, tool results, approvals and uploads have
    // none (the first three wait for the agent and have their own deadlines). Tests shorten them.
    struct TimeLimits {
        int requestMs = 30'000; // sign-in, the profile, lists, settings, every other REST call
        int refreshMs = 15'000; // the token renewal
        int reportMs = 15'000;  // an error report
        int fetchMs = 120'000;  // a raw download, all its redirects included
        // A document the agent saves has no limit in total, however slow the link; it ends when
        // nothing has arrived for this long.
        int documentIdleMs = 120'000;
    };

    // Who renews the token. The session store is the one renewer; the session asks it and shares
    // the renewal with every caller that asks meanwhile.
    class Renewer {
    public:
        virtual ~Renewer() = default;
        // Renews the token when it is about to run out; a failure keeps the old one.
        virtual QCoro::Task<> renewToken() = 0;
    };

    explicit ApiSession(QObject *parent = nullptr);
    ~ApiSession() override;

    // The server's address as typed, trimmed: kept and shown as it is.
    QString address() const { return m_address; }
    // The address requests are built on: the address without its trailing "/".
    QString base() const { return m_base; }
    // Sets the address from what the user typed (the one place it is trimmed).
    void setAddress(const QString &typed);
    static QString trimmedAddress(const QString &typed);
    // The base of a typed address: trimmed, every trailing "/" dropped.
    static QString baseFor(const QString &typed);

    // The bearer token; none while signed out.
    std::optional<QString> token() const { return m_token; }
    void setToken(std::optional<QString> token);

    // Tells everyone that the server rejected the token (the transport calls it on a 401).
    void expire();

    // Awaits a renewal of the token by the renewer, when one is set. Callers that ask while a
    // renewal runs wait for that same renewal. Never fails.
    QCoro::Task<> renew();
    void setRenewer(Renewer *renewer);
    Renewer *renewer() const { return m_renewer; }

    TimeLimits &limits() { return m_limits; }
    const TimeLimits &limits() const { return m_limits; }
    api::RetryTimings &retryTimings() { return m_retry; }

    // The manager of the session's one-shot requests (a stream brings its own).
    QNetworkAccessManager *network();

Q_SIGNALS:
    // The server rejected the token outside sign-in.
    void expired();

private:
    static QCoro::Task<> runRenewal(QPointer<ApiSession> self, Renewer *renewer, Completion<bool> done);

    QString m_address;
    QString m_base;
    std::optional<QString> m_token;
    Renewer *m_renewer = nullptr;
    std::optional<Completion<bool>> m_pendingRenewal;
    TimeLimits m_limits;
    api::RetryTimings m_retry;
    QPointer<QNetworkAccessManager> m_network;
};
