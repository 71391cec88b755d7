#pragma once

// The assembled client as main builds it: the whole start-up sequence (session, stores, window,
// root, signed-in shell) against the fake server, with the preferences in a temporary folder and
// the token in a vault in memory. A restart ends the client and runs the start-up again over the
// same preferences, as a new process would find them.

#include "core/api_session.h"
#include "core/json_util.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "stream_frames.h"
#include "ui/chat/chat_page.h"
#include "ui/kit/snack_bar.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/app_window.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/startup.h"
#include "visible_text.h"
#include "waits.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

struct Client {
    QTemporaryDir dir;
    FakeServer server;
    std::shared_ptr<platform::MemorySecretStore> secrets = std::make_shared<platform::MemorySecretStore>();
    std::unique_ptr<TokenVault> vault = std::make_unique<TokenVault>(secrets);
    std::unique_ptr<startup::App> app;

    Client()
    {
        // Error reports spool beside the preferences, not in the account's own data folder.
        qputenv("APPDATA", dir.path().toLocal8Bit());
        prefs::install(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
        QVERIFY(server.start());
        prefs::store().setString(QStringLiteral("bx_backend"), server.baseUrl());
    }

    ~Client()
    {
        stop();
        prefs::flushBlocking();
        prefs::install(nullptr);
        qunsetenv("APPDATA");
    }

    // What a sign-in in an earlier run left: the token in the protected store and the account.
    void storeSession(const QString &role = QStringLiteral("user"), const QString &userId = QStringLiteral("u1"))
    {
        waitTask(vault->save(tokenWithMinutesLeft(600)));
        prefs::store().setString(QStringLiteral("bx_user_id"), userId);
        prefs::store().setString(QStringLiteral("bx_username"), QStringLiteral("alice"));
        prefs::store().setString(QStringLiteral("bx_role"), role);
    }

    // Runs the start-up and waits for the window to be shown and drawn.
    void start()
    {
        app = std::make_unique<startup::App>();
        app->tokenVault = vault.get();
        app->watchDesktop = false;
        waitTask(startup::run(app.get()));
        QVERIFY(app->window);
        QVERIFY(QTest::qWaitForWindowExposed(app->window.get(), waits::kLimitMs));
    }

    // The client goes as it does when its window closes; its last saves are on disk afterwards.
    void stop()
    {
        app.reset();
        prefs::flushBlocking();
    }

    void restart()
    {
        stop();
        start();
    }

    AppShell *shell() const { return app && app->root ? qobject_cast<AppShell *>(app->root->home()) : nullptr; }
    ChatPage *page() const { return shell() ? qobject_cast<ChatPage *>(shell()->chatView()) : nullptr; }
    SnackBar *snack() const { return shell() ? shell()->snackBar() : nullptr; }
    // Types a turn into the composer and sends it with Return, as the user does.
    void send(const QString &text) const
    {
        QWidget *field = page()->field();
        field->setFocus();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }
    ChatStore *chats() const { return app ? app->chats.get() : nullptr; }

    // The text the snack bar shows now, once it shows one.
    bool snackShows(const QString &text, int timeoutMs = waits::kLimitMs) const
    {
        return waits::until(
            [&] { return snack() && snack()->isVisible() && visible(snack()->text()) == visible(text); }, timeoutMs);
    }
};
