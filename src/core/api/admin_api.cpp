/*
 * Sends the user-administration calls through api::get, post, patch and del on the client's
 * transport, with each user id escaped into its path by api::pathComponent. Nothing is caught
 * here, so any status above 399 reaches the caller as the frame's ApiException.
 */
#include "core/api.h"

// The REST client: user administration.

QCoro::Task<QList<AdminUser>> ApiClient::listUsers()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/api/admin/users"));
    // The answer itself must be a map. An absent "users" gives an empty list, a "users" of any
    // type but a list fails the answer, and each entry in it must be a map.
    json::requireMap(answer, "users");
    QList<AdminUser> out;
    if (const Json *users = json::strictList(answer, "users"))
        for (const Json &entry : *users)
            out.append(AdminUser::fromJson(json::requireMap(entry, "user")));
    co_return out;
}

QCoro::Task<> ApiClient::createUser(QString username, QString email, QString password, QString role)
{
    const Json body = {{"username", json::toStd(username)},
                       {"email", json::toStd(email)},
                       {"password", json::toStd(password)},
                       {"role", json::toStd(role)}};
    co_await api::post(m_transport, QStringLiteral("/api/admin/users"), body);
}

QCoro::Task<> ApiClient::deleteUser(QString userId)
{
    co_await api::del(m_transport, QStringLiteral("/api/admin/users/") + api::pathComponent(userId));
}

QCoro::Task<> ApiClient::resetUserPassword(QString userId, QString newPassword)
{
    const Json body = {{"new_password", json::toStd(newPassword)}};
    co_await api::post(m_transport, QStringLiteral("/api/admin/users/%1/password").arg(api::pathComponent(userId)),
                       body);
}

QCoro::Task<> ApiClient::setUserLock(QString userId, bool locked)
{
    // The flag is sent as a JSON boolean, not as text.
    const Json body = {{"locked", locked}};
    co_await api::patch(m_transport, QStringLiteral("/api/admin/users/%1/lock").arg(api::pathComponent(userId)), body);
}

QCoro::Task<> ApiClient::setUserRole(QString userId, QString role)
{
    const Json body = {{"role", json::toStd(role)}};
    co_await api::patch(m_transport, QStringLiteral("/api/admin/users/%1/role").arg(api::pathComponent(userId)), body);
}
