#pragma once

#include "core/json_util.h"
#include "services/mcp/mcp.h"

#include <QString>
#include <QStringList>

#include <optional>

// The pure rules of the settings and user administration pages: the texts they compose and the
// server entries they build from what the user chose.
namespace settings_rules {

// The separator of the pages' one-line summaries: two blanks, a middle dot, two blanks.
inline constexpr char16_t separator[] = u"  \u00B7  ";

// "alice  ·  Admin" for the role "admin", "alice  ·  User" for any other.
QString accountLine(const QString &username, const QString &role);
// A new password is long enough with 8 UTF-16 units as typed, blanks included.
bool passwordLongEnough(const QString &password);
// The e-mail address to keep after a change: the answer's "email" text, or the address sent when
// the answer has none (absent or null). Throws TypeError when "email" is there but no text.
QString keptEmail(const Json &answer, const QString &sent);
// "v1.2.3 (build 45)", "v1.2.3" without a build number; empty without a version.
QString versionLine(const QString &version, const QString &build);

// What the server status card shows for a health answer.
struct Health {
    enum class Kind { checking, unreachable, healthy, unhealthy };
    Kind kind = Kind::checking;
    QString line; // "ok  ·  v1.4" for an answer; empty otherwise
};
// Only a "status" of exactly "ok" (or none, which reads as "ok") is healthy; any other value
// shows as it is, without the healthy mark.
Health health(bool loading, const std::optional<Json> &answer);

// The row of one saved MCP server.
struct McpRow {
    enum class Icon { connected, waiting, paused };
    QString status; // the manager's status text, else "…" (enabled) or the disabled word
    Icon icon = Icon::waiting;
    QString detail; // command, a blank, the arguments, the separator and the status
};
McpRow mcpRow(const McpServerConfig &server, const QString &managerStatus);
// The footer: the tool count and its words, or the connecting text.
QString mcpFooter(bool connecting, qsizetype toolCount);

// The custom form's arguments: the text trimmed, split at runs of white space; none when empty.
QStringList splitArgs(const QString &text);
// The server of the custom form, or none when the name or the command is blank.
std::optional<McpServerConfig> customServer(const QString &name, const QString &command, const QString &args);
// Whether a preset serves a folder of the user's machine; its folder is asked each time, since
// the client's own working folder (often the home folder or "/") would hand over that whole tree.
bool presetServesFolder(const McpPreset &preset);
// The server of a preset: enabled, no environment entries; the folder, when the preset serves
// one, takes the place of its "." argument. None when a folder is needed and none is given.
std::optional<McpServerConfig> presetServer(const McpPreset &preset, const std::optional<QString> &folder);

// "1 user", "0 users", "2 users".
QString usersCount(qsizetype count);
// The avatar's letter: the first character of the name upper-cased, "?" for an empty name.
QString avatarLetter(const QString &username);

} // namespace settings_rules
