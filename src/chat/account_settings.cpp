#include "chat/account_settings.h"

#include "chat/settings_rules.h"
#include "chat/turn_scope.h"
#include "core/api.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/state/auth.h"
#include "core/text_util.h"

#include <exception>

namespace {

// What one change of the account came to: the server's answer, or the line to show under the
// row (a refusal in the server's words, or no connection), or a failure to pass on.
struct AccountChange {
    std::optional<Json> answer;
    std::optional<QString> message;
    std::exception_ptr failure;
};

QCoro::Task<AccountChange> sendChange(ApiClient api, ApiClient::MeChanges changes, QString unreachable)
{
    AccountChange out;
    try {
        auto change = api.updateMe(std::move(changes));
        out.answer = co_await std::move(change);
    } catch (const ApiException &e) {
        out.message = e.message;
    } catch (const NetworkError &) {
        // Nothing came back: without a word under the row the save would look as if it never ran.
        out.message = unreachable;
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

} // namespace

AccountSettings::AccountSettings(AuthStore *auth, QObject *parent)
    : QObject(parent), m_auth(auth), m_api(std::make_unique<ApiClient>(auth ? auth->session() : nullptr))
{
}

AccountSettings::~AccountSettings() = default;

QCoro::Task<> AccountSettings::saveEmail(QString typed)
{
    if (m_savingEmail)
        co_return;
    QPointer<AccountSettings> self(this);
    const QString saved = L10nX::tr("saved");
    QPointer<AuthStore> auth = m_auth;
    const RunAccount account = RunAccount::of(m_auth);
    m_savingEmail = true;
    m_emailMessage.reset();
    Q_EMIT changed();
    const QString sent = text::trimmed(typed);
    ApiClient::MeChanges changes;
    changes.email = sent;
    auto sending = sendChange(*m_api, std::move(changes), L10nX::tr("server_unreachable"));
    AccountChange outcome = co_await std::move(sending);
    if (outcome.answer) {
        try {
            const QString kept = settings_rules::keptEmail(*outcome.answer, sent);
            // The address is the account's, whether or not the page is still there to show it; an
            // answer that comes after a sign-out, or once another account is in, is not theirs.
            if (auth && account.heldBy(RunAccount::of(auth)))
                auth->setEmail(kept);
            outcome.message = saved;
        } catch (...) {
            outcome.failure = std::current_exception();
        }
    }
    if (self) {
        m_savingEmail = false;
        if (outcome.message)
            m_emailMessage = outcome.message;
        Q_EMIT changed();
    }
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
}

QCoro::Task<> AccountSettings::savePassword(QString newPassword, QString currentPassword)
{
    if (m_savingPassword)
        co_return;
    QPointer<AccountSettings> self(this);
    const QString updated = L10nX::tr("password_updated");
    if (!settings_rules::passwordLongEnough(newPassword)) {
        m_passwordMessage = L10nX::tr("password_min8");
        Q_EMIT changed();
        co_return;
    }
    m_savingPassword = true;
    m_passwordMessage.reset();
    Q_EMIT changed();
    ApiClient::MeChanges changes;
    changes.newPassword = newPassword;
    changes.currentPassword = currentPassword;
    auto sending = sendChange(*m_api, std::move(changes), L10nX::tr("server_unreachable"));
    AccountChange outcome = co_await std::move(sending);
    if (outcome.answer)
        outcome.message = updated;
    if (self) {
        m_savingPassword = false;
        if (outcome.message)
            m_passwordMessage = outcome.message;
        if (outcome.answer)
            Q_EMIT passwordUpdated();
        Q_EMIT changed();
    }
    if (outcome.failure)
        std::rethrow_exception(outcome.failure);
}

#include "moc_account_settings.cpp"
