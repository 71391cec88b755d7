#pragma once

#include "chat/chat_run.h"
#include "chat/project_key.h"
#include "core/server_transcript.h"

#include <QSet>
#include <QString>

#include <functional>

class ApiSession;
class AuthStore;
class ChatPrompts;
class ChatStore;
class McpStore;
class SovereigntyStore;

// Runs this process started, stopped or re-attached: never re-attached (again). Start-up owns one
// for the whole process, so a chat page built at a later sign-in skips what an earlier one
// followed.
class SettledRuns {
public:
    void insert(const QString &runId) { m_ids.insert(runId); }
    bool contains(const QString &runId) const { return m_ids.contains(runId); }

private:
    QSet<QString> m_ids;
};

// The stores and the session, owned by start-up; each outlives the controller.
struct ChatServices {
    ApiSession *session = nullptr;
    ChatStore *chats = nullptr;
    AuthStore *auth = nullptr;
    SovereigntyStore *sovereignty = nullptr;
    ChatPrompts *prompts = nullptr;
    McpStore *mcp = nullptr; // none: mcp_connect and MCP tools are unknown tools
    // None: the controller keeps a set of its own.
    SettledRuns *settledRuns = nullptr;
};

// Waits the page uses; tests shorten them.
struct ChatTimings {
    RunTimings run;
    int frameMs = 16;                                           // coalescing of repaints
    int capabilityWaitMs = server_transcript::capabilityWaitMs; // for the first feature flags
    int gitBudgetMs = project_key::gitBudgetMs;                 // each git run of the project key
    int featuresEveryMs = 600'000;                              // the feature flags are asked again
    int usbEveryMs = 30'000;                                    // the removable-drive look
    int uploadLimitMs = 120'000;                                // one document upload
    // Opening starts the model, resource and feature loads and the sensor timers; tests that set
    // the feature flags themselves turn this off.
    bool startServices = true;
    int boxKeyTimeoutMs = 15'000;                 // the server's signing key request
    std::function<qint64()> capNowSec;            // capability token clock; empty: the system's
    QString sudoProgram = QStringLiteral("sudo"); // the executor's, for tests
};
