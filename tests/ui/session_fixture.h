#pragma once

// A signed-out session against the fake server: preferences in a temporary folder, a token vault
// in memory, the ApiSession as start-up owns it, and an AuthStore restored from them.

#include "core/api.h"
#include "core/api_session.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "platform/secret_store.h"

#include <QCoroTask>
#include <QTemporaryDir>
#include <QTest>

#include "run_task.h"
#include <memory>

struct SessionFixture {
    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::unique_ptr<TokenVault> vault;
    std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
    std::unique_ptr<AuthStore> auth;

    // Writes the preferences a previous run would have left; call before init().
    Prefs &prefs() { return prefs::store(); }

    SessionFixture()
    {
        prefs::install(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
        QVERIFY(server.start());
        prefs::store().setString(QStringLiteral("bx_backend"), server.baseUrl());
        vault = std::make_unique<TokenVault>(secrets);
        auth = std::make_unique<AuthStore>(session.get());
        auth->setTokenVault(vault.get());
    }

    void init() { waitTask(auth->init()); }

    static Json tokenAnswer(const QString &userId, const QString &username = QStringLiteral("alice"))
    {
        return Json{{"access_token", "tok-" + userId.toStdString()},
                    {"token_type", "bearer"},
                    {"user_id", userId.toStdString()},
                    {"username", username.toStdString()},
                    {"email", "a@example.org"},
                    {"role", "user"}};
    }
};
