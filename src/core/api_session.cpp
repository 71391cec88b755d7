#include "core/api_session.h"

#include "core/text_util.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

ApiSession::ApiSession(QObject *parent) : QObject(parent)
{
}

ApiSession::~ApiSession()
{
    if (!m_network)
        return;
    // Requests still on their way end as aborted on the next turn of the event loop, not inside
    // this destructor, and their manager goes after them.
    QNetworkAccessManager *network = m_network;
    network->setParent(nullptr);
    if (!QCoreApplication::instance()) {
        delete network;
        return;
    }
    QMetaObject::invokeMethod(
        network,
        [network] {
            for (QNetworkReply *reply : network->findChildren<QNetworkReply *>())
                reply->abort();
            network->deleteLater();
        },
        Qt::QueuedConnection);
}

QString ApiSession::trimmedAddress(const QString &typed)
{
    return text::trimmed(typed);
}

QString ApiSession::baseFor(const QString &typed)
{
    static const QRegularExpression trailing(QStringLiteral("/+$"));
    QString base = trimmedAddress(typed);
    base.remove(trailing);
    return base;
}

void ApiSession::setAddress(const QString &typed)
{
    m_address = trimmedAddress(typed);
    m_base = baseFor(m_address);
}

void ApiSession::setToken(std::optional<QString> token)
{
    m_token = std::move(token);
}

void ApiSession::expire()
{
    Q_EMIT expired();
}

void ApiSession::setRenewer(Renewer *renewer)
{
    m_renewer = renewer;
}

QCoro::Task<> ApiSession::renew()
{
    if (!m_renewer)
        co_return;
    // One renewal at a time: every caller meanwhile waits for the same one.
    if (!m_pendingRenewal) {
        Completion<bool> pending;
        m_pendingRenewal = pending;
        // The renewal may finish at once (nothing to renew) and clear the pending slot itself.
        async::spawn(runRenewal(QPointer<ApiSession>(this), m_renewer, pending));
        co_await pending.wait();
        co_return;
    }
    const Completion<bool> shared = *m_pendingRenewal;
    co_await shared.wait();
}

QCoro::Task<> ApiSession::runRenewal(QPointer<ApiSession> self, Renewer *renewer, Completion<bool> done)
{
    try {
        co_await renewer->renewToken();
    } catch (...) {
        // A failed renewal keeps the old token; a later 401 ends the session.
    }
    if (self)
        self->m_pendingRenewal.reset();
    done.complete(true);
}

QNetworkAccessManager *ApiSession::network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return m_network;
}

#include "moc_api_session.cpp"
