/*
 * Runs the user administration requests as coroutines. load() fetches the list and applies the
 * answer only if no newer load started meanwhile. Each change goes through guard(), which turns
 * its outcome into a snack notice and reloads the list after a success. Every coroutine holds a
 * QPointer to the object and returns without touching members if the object was destroyed during a
 * wait.
 */
#include "chat/users.h"

#include "chat/chat_prompts.h"
#include "core/api.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/text_util.h"

#include <QPointer>

Users::Users(ApiSession *session, ChatPrompts *prompts, QObject *parent)
    : QObject(parent), m_api(std::make_unique<ApiClient>(session)), m_prompts(prompts)
{
}

Users::~Users() = default;

QCoro::Task<> Users::load()
{
    QPointer<Users> self(this);
    // Each load takes a new generation, and a reply is applied only while it is still the newest,
    // so of two overlapping loads only the second one's answer lands.
    const quint64 generation = ++m_generation;
    m_loading = true;
    // The error is cleared at the start, so after a successful load it stays empty.
    m_error.reset();
    Q_EMIT changed();
    // The request is made on a local copy of the client rather than through m_api.
    ApiClient api = *m_api;
    QList<AdminUser> list;
    std::optional<QString> failure;
    try {
        auto asking = api.listUsers();
        list = co_await std::move(asking);
    } catch (const ApiException &e) {
        failure = e.message;
    } catch (...) {
        // No connection or an account that cannot be read: an error, never an empty list.
        failure = errorText(std::current_exception());
    }
    if (!self || generation != m_generation)
        co_return;
    // A failure leaves m_users as it was, so the previous list stays beside the error.
    if (failure)
        m_error = failure;
    else
        m_users = std::move(list);
    m_loading = false;
    Q_EMIT changed();
}

QCoro::Task<> Users::guard(QCoro::Task<> action, QString success)
{
    QPointer<Users> self(this);
    QString notice;
    bool succeeded = false;
    try {
        co_await std::move(action);
        notice = success;
        succeeded = true;
    } catch (const ApiException &e) {
        notice = e.message;
    } catch (...) {
        notice = errorText(std::current_exception());
    }
    if (!self)
        co_return;
    Q_EMIT snackRequested(notice);
    // Only a success reloads; a failed change leaves the list untouched.
    if (succeeded) {
        auto reloading = load();
        co_await std::move(reloading);
    }
}

QCoro::Task<> Users::create(QString username, QString email, QString password, QString role)
{
    // The server checks the fields; a refusal comes back as its message.
    auto change = m_api->createUser(text::trimmed(username), text::trimmed(email), password, role);
    auto guarded = guard(std::move(change), L10nX::tr("user_created"));
    co_await std::move(guarded);
}

QCoro::Task<> Users::setRole(QString userId, QString role)
{
    auto change = m_api->setUserRole(userId, role);
    auto guarded = guard(std::move(change), L10nX::tr("role_updated"));
    co_await std::move(guarded);
}

QCoro::Task<> Users::setLock(QString userId, bool locked)
{
    auto change = m_api->setUserLock(userId, locked);
    auto guarded = guard(std::move(change), L10nX::tr(locked ? "user_locked" : "user_unlocked"));
    co_await std::move(guarded);
}

QCoro::Task<> Users::resetPassword(QString userId, QString newPassword)
{
    auto change = m_api->resetUserPassword(userId, newPassword);
    auto guarded = guard(std::move(change), L10nX::tr("password_reset"));
    co_await std::move(guarded);
}

QCoro::Task<> Users::remove(AdminUser user)
{
    QPointer<Users> self(this);
    if (user.id.isEmpty() || !m_prompts)
        co_return;
    // Only the first placeholder, and as plain text: a name holding "{user}" stays as it is.
    QString title = L10nX::tr("delete_user_q");
    // 6 is the length of "{user}": for example "Delete {user}?" with the name "ann" becomes
    // "Delete ann?".
    if (const qsizetype at = title.indexOf(QLatin1String("{user}")); at >= 0)
        title.replace(at, 6, user.username);
    auto asking = m_prompts->confirmDestructive(title, L10nX::tr("delete_user_body"), QStringLiteral("delete"));
    const bool yes = co_await std::move(asking);
    // The object may have gone while the dialog was open, and a no ends here without any request.
    if (!self || !yes)
        co_return;
    auto change = m_api->deleteUser(user.id);
    auto guarded = guard(std::move(change), L10nX::tr("user_deleted"));
    co_await std::move(guarded);
}

#include "moc_users.cpp"
