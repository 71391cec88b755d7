/*
 * Pure helpers that turn account, server and MCP settings into display text and server configs for
 * the settings page. They keep no state of their own beyond the separator and folder constants and
 * the localized strings from L10nX. health and mcpRow choose a status kind or icon from their
 * inputs. The server builders trim and check user text and return none when a required part is
 * missing.
 */
#include "chat/settings_rules.h"

#include "core/i18n/strings.h"
#include "core/text_util.h"

#include <QRegularExpression>

namespace settings_rules {

namespace {

// A preset whose last argument is this "." is one that serves a folder.
const QString kCurrentFolder = QStringLiteral(".");

QString sep()
{
    return QString::fromUtf16(separator);
}

} // namespace

QString accountLine(const QString &username, const QString &role)
{
    // Any role other than exactly "admin", including "Admin", is labelled as a user.
    const QString word = L10nX::tr(role == QLatin1String("admin") ? QStringLiteral("admin") : QStringLiteral("user"));
    return username + sep() + word;
}

bool passwordLongEnough(const QString &password)
{
    // Counts UTF-16 units, so four characters outside the basic plane (eight units) pass.
    return password.size() >= 8;
}

QString keptEmail(const Json &answer, const QString &sent)
{
    // When the answer carries no email text, the address that was sent is kept.
    return json::strictOptText(answer, "email").value_or(sent);
}

QString versionLine(const QString &version, const QString &build)
{
    // An empty version gives an empty line; e.g. "1.2" with build "57" gives "v1.2 (build 57)".
    if (version.isEmpty())
        return {};
    if (build.isEmpty())
        return QStringLiteral("v") + version;
    return QStringLiteral("v") + version + QStringLiteral(" (build ") + build + QStringLiteral(")");
}

Health health(bool loading, const std::optional<Json> &answer)
{
    if (loading)
        return {Health::Kind::checking, {}};
    // No answer means the last check failed or none was made, which reads as unreachable.
    if (!answer)
        return {Health::Kind::unreachable, {}};
    const Json *status = json::present(*answer, "status");
    const Json *version = json::present(*answer, "version");
    // A missing status counts as "ok" and a missing version shows "?", so {} reads "ok", the
    // separator, "v?" and is healthy.
    const QString statusText = status ? json::textForm(*status) : QStringLiteral("ok");
    const QString line = statusText + sep() + QStringLiteral("v")
                         + (version ? json::textForm(*version) : QStringLiteral("?"));
    // A text "ok" only: "degraded", "OK " or true are answers, not a clean bill of health.
    const bool ok = !status || (status->is_string() && statusText == QLatin1String("ok"));
    return {ok ? Health::Kind::healthy : Health::Kind::unhealthy, line};
}

McpRow mcpRow(const McpServerConfig &server, const QString &managerStatus)
{
    McpRow row;
    // The manager's status wins, and an enabled server that has none shows "…".
    row.status = !managerStatus.isEmpty() ? managerStatus
                 : server.enabled         ? QStringLiteral("…")
                                          : L10nX::tr(QStringLiteral("disabled_status"));
    // Only a status starting with "connected" gives the connected icon; otherwise the icon follows
    // the enabled flag, whatever the manager reports.
    if (row.status.startsWith(QLatin1String("connected")))
        row.icon = McpRow::Icon::connected;
    else
        row.icon = server.enabled ? McpRow::Icon::waiting : McpRow::Icon::paused;
    // With no arguments the command is followed by a trailing space before the separator.
    row.detail = server.command + QLatin1Char(' ') + server.args.join(QLatin1Char(' ')) + sep() + row.status;
    return row;
}

QString mcpFooter(bool connecting, qsizetype toolCount)
{
    if (connecting)
        return L10nX::tr(QStringLiteral("connecting"));
    return QString::number(toolCount) + QLatin1Char(' ') + L10nX::tr(QStringLiteral("tools_available"));
}

QStringList splitArgs(const QString &text)
{
    const QString trimmed = text::trimmed(text);
    if (trimmed.isEmpty())
        return {};
    // Runs of whitespace split, so "  -y   pkg " gives ["-y", "pkg"]; no quoting is honoured, so
    // an argument containing spaces is split.
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return trimmed.split(blanks);
}

std::optional<McpServerConfig> customServer(const QString &name, const QString &command, const QString &args)
{
    const QString n = text::trimmed(name);
    const QString c = text::trimmed(command);
    // A blank name or command gives none; blank arguments give an empty list.
    if (n.isEmpty() || c.isEmpty())
        return std::nullopt;
    McpServerConfig config;
    config.name = n;
    config.command = c;
    config.args = splitArgs(args);
    return config;
}

bool presetServesFolder(const McpPreset &preset)
{
    return !preset.args.isEmpty() && preset.args.last() == kCurrentFolder;
}

std::optional<McpServerConfig> presetServer(const McpPreset &preset, const std::optional<QString> &folder)
{
    McpServerConfig config;
    config.name = preset.name;
    config.command = preset.command;
    config.args = preset.args;
    // The trailing "." is replaced by the folder, and a folder preset without a folder gives none.
    if (presetServesFolder(preset)) {
        if (!folder || folder->isEmpty())
            return std::nullopt;
        config.args.last() = *folder;
    }
    return config;
}

QString usersCount(qsizetype count)
{
    // Only a count of exactly 1 uses the singular word; 0 uses the plural.
    return QString::number(count) + QLatin1Char(' ')
           + L10nX::tr(count == 1 ? QStringLiteral("users_count_one") : QStringLiteral("users_count_other"));
}

QString avatarLetter(const QString &username)
{
    // An empty username shows "?".
    if (username.isEmpty())
        return QStringLiteral("?");
    // A whole character, never half of a surrogate pair.
    const qsizetype units = username.at(0).isHighSurrogate() && username.size() > 1 ? 2 : 1;
    return username.left(units).toUpper();
}

} // namespace settings_rules
