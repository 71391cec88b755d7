#pragma once

// The signed-in account the chat tests start from: preferences in a temporary folder, the fake
// server, the session, a token vault in memory, the auth store signed in as "u1", that account's
// chat store loaded and the sovereignty store. Whatever uses them goes before this does.

#include "core/api_session.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "stream_frames.h"

#include <QTemporaryDir>

#include <memory>

struct SignedIn {
    std::unique_ptr<QTemporaryDir> dir = std::make_unique<QTemporaryDir>();
    std::unique_ptr<FakeServer> server = std::make_unique<FakeServer>();
    std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
    std::unique_ptr<TokenVault> vault;
    std::unique_ptr<AuthStore> auth;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<SovereigntyStore> sovereignty;

    // False when the server or the sign-in failed. `token` is the one the sign-in answers with.
    bool start(const QString &token = tokenWithMinutesLeft(600))
    {
        prefs::install(std::make_unique<IniPrefs>(dir->filePath(QStringLiteral("prefs.ini"))));
        if (!server->start())
            return false;
        vault = std::make_unique<TokenVault>(std::make_shared<platform::MemorySecretStore>());
        auth = std::make_unique<AuthStore>(session.get());
        auth->setTokenVault(vault.get());
        auth->setVaultWaitMs(200);
        signIn(QStringLiteral("u1"), token);
        chats = std::make_unique<ChatStore>();
        waitTask(chats->loadFor(QStringLiteral("u1")));
        sovereignty = std::make_unique<SovereigntyStore>();
        sovereignty->init();
        return auth->isAuthed();
    }

    // Signs the auth store in through the fake server; a later call changes the account.
    void signIn(const QString &userId, const QString &token, const QString &role = QStringLiteral("user"))
    {
        const Json login = {{"access_token", json::toStd(token)},
                            {"user_id", json::toStd(userId)},
                            {"username", json::toStd(userId)},
                            {"role", json::toStd(role)}};
        server->enqueue(QByteArrayLiteral("POST"), QByteArrayLiteral("/api/auth/login"), FakeAnswer::json(200, login));
        waitTask(auth->login(server->baseUrl(), userId, QStringLiteral("pw"), std::nullopt));
    }

    ~SignedIn()
    {
        chats.reset();
        auth.reset();
        sovereignty.reset();
        server.reset();
        session.reset();
        prefs::flushBlocking();
        prefs::install(nullptr);
    }
};
