#pragma once

// Small helpers shared by the REST client tests (running a task: run_task.h).

#include "core/api.h"
#include "fake_server.h"

#include "run_task.h"

#include <optional>

// Resets the module settings to a signed-in session against the given server.
inline void useServer(const FakeServer &server, std::optional<QString> token = QStringLiteral("tok"))
{
    api::setBackendBase(server.baseUrl());
    api::setAuthToken(std::move(token));
    api::setOnSessionExpired({});
    api::setRenewHook({});
}
