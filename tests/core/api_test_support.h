#pragma once

// Small helpers shared by the REST client tests (running a task: run_task.h).

#include "core/api.h"
#include "core/api_session.h"
#include "fake_server.h"

#include "run_task.h"

#include <functional>
#include <optional>

// A session against the given server, signed in with the token. It counts the expiries it
// announces and renews the token through `renewal` when a test sets one.
struct TestSession : ApiSession::Renewer {
    ApiSession session;
    int expiries = 0;
    std::function<QCoro::Task<>()> renewal;

    explicit TestSession(const FakeServer &server, std::optional<QString> token = QStringLiteral("tok"))
    {
        session.setAddress(server.baseUrl());
        session.setToken(std::move(token));
        session.setRenewer(this);
        QObject::connect(&session, &ApiSession::expired, &session, [this] { ++expiries; });
    }
    ~TestSession() override { session.setRenewer(nullptr); }

    QCoro::Task<> renewToken() override
    {
        if (renewal)
            co_await renewal();
    }

    ApiSession *get() { return &session; }
    Transport transport() { return Transport(&session); }
};
