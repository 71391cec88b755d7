#pragma once

#include "platform/secret_store.h"

#include <QString>

#include <QCoroTask>

#include <memory>
#include <optional>

// Where the session's bearer token is kept between runs: the system's protected store, never the
// preferences in the clear.
//
// - A token the protected store refuses (no store on this machine, a locked or refusing one) is
//   kept in memory for this run only; the next start begins signed out.
// - A stored value that cannot be read back (it no longer unprotects, it is not text) is no token.
// - A token found unprotected under the key in the preferences (written before protection) is read
//   as it is and moved under protection at once; where that fails it is dropped at the next save.
// - A sign-out is recorded in the preferences until the protected store confirms the removal (a
//   locked keyring may refuse it): meanwhile no token is restored, and the removal is tried again
//   at the next load or sign-out. A token stored by a later sign-in ends the record.
class TokenVault {
public:
    explicit TokenVault(std::shared_ptr<platform::SecretStore> store, QString key = QStringLiteral("bx_token"));

    // The system's protected store; on Windows its protected blob goes to the preferences under the
    // same key, marked so that it is never read as a token.
    static std::shared_ptr<platform::SecretStore> systemStore(QString service = QStringLiteral("Brindlet"));

    // The stored token; nullopt when there is none or it cannot be read back. Never fails.
    QCoro::Task<std::optional<QString>> load();
    // Stores the token protected, else keeps it for this run only. Never fails.
    QCoro::Task<> save(QString token);
    // Forgets the token everywhere. False when the protected store could not confirm the removal
    // (the token may still be there, but it is not restored).
    QCoro::Task<bool> clear();

    // True while the token is kept in memory for this run only.
    bool memoryOnly() const;
    // The message of the last failure of the protected store, for diagnostics; never a token.
    QString lastError() const;

private:
    // Shared with running operations, so that one may finish after the vault went.
    struct State;
    std::shared_ptr<State> m_s;
};
