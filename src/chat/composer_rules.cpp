/*
 * Decides which palette entries a composer text offers and what the text becomes once one is
 * chosen, and builds the model menu from the server's list. The slash pattern is tried first; the
 * mention pattern is tried only when the whole text is not a single slash word. The menu keeps a
 * fixed order: default, router entries, cloud and network groups, local models, refresh.
 * Translated wording comes only through the tr callback passed in.
 */
#include "chat/composer_rules.h"

#include "core/i18n/strings.h"
#include "core/model_availability.h"

#include <QRegularExpression>

namespace composer {

namespace {

// Both patterns end at the very end of the text: a final line break ends a mention.
const QRegularExpression &slashPattern()
{
    // Matches only when the whole text is "/" plus word characters, so "/plan" matches but "/plan
    // now" does not.
    static const QRegularExpression re(QStringLiteral("\\A/(\\w*)\\z"));
    return re;
}

const QRegularExpression &mentionPattern()
{
    // The "@" must open the text or follow white space, so "a@b" never counts; the fragment may
    // hold word characters, dots, slashes and hyphens.
    static const QRegularExpression re(QStringLiteral("(?:\\A|\\s)@([\\w./-]*)\\z"));
    return re;
}

// Empty for a non-object entry, a missing key or a null value.
QString label(const Json &entry, const char *key)
{
    if (!entry.is_object())
        return {};
    const auto it = entry.find(key);
    return it == entry.end() || it->is_null() ? QString() : json::textForm(*it);
}

// Only an explicit false counts: a missing or non-boolean "available" leaves the model usable.
bool unavailable(const Json &entry)
{
    if (!entry.is_object())
        return false;
    const auto it = entry.find("available");
    return it != entry.end() && it->is_boolean() && !it->get<bool>();
}

} // namespace

QStringList slashCommands()
{
    return {QStringLiteral("plan"), QStringLiteral("review"), QStringLiteral("test"), QStringLiteral("explain"),
            QStringLiteral("fix")};
}

bool wantsPalette(const QString &text)
{
    // Any leading "/" asks for a palette, even "/plan now", for which palette() offers only what a
    // mention at its end finds.
    return text.startsWith(QLatin1Char('/')) || mentionPattern().match(text).hasMatch();
}

QList<PaletteEntry> palette(const QString &text, const QStringList &writtenPaths, const TrFn &tr)
{
    QList<PaletteEntry> out;
    if (const QRegularExpressionMatch slash = slashPattern().match(text); slash.hasMatch()) {
        // Lowercased, so "/PL" still offers "/plan"; a bare "/" gives an empty word and so every
        // command.
        const QString word = slash.captured(1).toLower();
        for (const QString &name : slashCommands()) {
            if (!name.startsWith(word))
                continue;
            // The keys follow the name, e.g. "slash_plan_desc" and "slash_plan_prompt"; the prompt
            // becomes the whole composer text.
            const QString key = QStringLiteral("slash_") + name;
            out.append({PaletteEntry::Kind::command, QLatin1Char('/') + name, tr(key + QStringLiteral("_desc"), {}),
                        tr(key + QStringLiteral("_prompt"), {})});
        }
        return out;
    }
    const QRegularExpressionMatch mention = mentionPattern().match(text);
    if (!mention.hasMatch())
        return out;
    const QString fragment = mention.captured(1).toLower();
    // The "@" and the fragment: the match without the white space before it.
    const qsizetype at = mention.capturedStart(1) - 1;
    // Newest first, since writtenPaths is oldest first; duplicate paths are not merged.
    for (auto it = writtenPaths.crbegin(); it != writtenPaths.crend() && out.size() < maxMentions; ++it) {
        // An empty fragment offers every path; otherwise a case-insensitive substring test
        // decides.
        if (!fragment.isEmpty() && !it->toLower().contains(fragment))
            continue;
        // Replaces the mention with the path and a space, e.g. "see @ma" with "src/main.cpp" gives
        // "see @src/main.cpp ".
        out.append(
            {PaletteEntry::Kind::file, *it, QString(), text.left(at) + QLatin1Char('@') + *it + QLatin1Char(' ')});
    }
    return out;
}

QString withResource(const QString &name, const QString &text)
{
    return QStringLiteral("In ") + name + QStringLiteral(", ") + text;
}

QString modelShort(const QString &name)
{
    static const QRegularExpression family(QStringLiteral("^[Qq]wen"));
    QString s = name;
    s.remove(family);
    s.replace(QLatin1Char('-'), QLatin1Char(' '));
    s = s.trimmed();
    // Example: "Qwen3-8B" gives "3 8B"; "Qwen-" trims to nothing and so stays "Qwen-".
    return s.isEmpty() ? name : s;
}

QString workspaceBasename(const QString &path)
{
    static const QRegularExpression slashes(QStringLiteral("[/\\\\]"));
    // Example: "C:\work\proj\" gives "proj"; "/" has no pieces and stays "/".
    const QStringList pieces = path.split(slashes, Qt::SkipEmptyParts);
    return pieces.isEmpty() ? path : pieces.last();
}

QList<MenuItem> modelMenu(const QList<Json> &models, const std::optional<QString> &current, const TrFn &tr)
{
    using Kind = MenuItem::Kind;
    QList<MenuItem> out;
    // Compared by exact name, so every entry sharing the current name is checked.
    const auto isCurrent = [&current](const QString &name) { return current && *current == name; };
    // The server default is checked exactly when the chat has no model.
    out.append({Kind::item, tr(QStringLiteral("default_server"), {}), defaultValue, true, !current, {}});

    QList<Json> cloud, network, local;
    for (const Json &m : models) {
        const QString source = label(m, "source");
        const QString name = label(m, "name");
        // Router entries follow the default directly, in list order; entries of any other unknown
        // source are left out.
        if (source == QLatin1String("router"))
            out.append({Kind::item, tr(QStringLiteral("auto_model"), {}), name, true, isCurrent(name), {}});
        else if (source == QLatin1String("cloud"))
            cloud.append(m);
        else if (source == QLatin1String("network"))
            network.append(m);
        else if (source == QLatin1String("local"))
            local.append(m);
    }
    // An empty group adds nothing, not even its divider and header.
    const auto remote = [&](const QList<Json> &entries, const char *header) {
        if (entries.isEmpty())
            return;
        out.append({Kind::divider, {}, {}, false, false, {}});
        out.append({Kind::header, tr(QString::fromLatin1(header), {}), {}, false, false, {}});
        for (const Json &m : entries) {
            const QString name = label(m, "name");
            QString text = label(m, "display_name");
            if (text.isEmpty())
                text = name;
            // Marked and disabled, but still listed and still checked when current.
            const bool off = unavailable(m);
            if (off)
                text += QStringLiteral("  ") + tr(QStringLiteral("unavailable"), {});
            out.append({Kind::item, text, name, !off, isCurrent(name), {}});
        }
    };
    remote(cloud, "providers");
    remote(network, "network_models");

    out.append({Kind::divider, {}, {}, false, false, {}});
    // The local header is always shown, even with no local models; it reads "models" unless a
    // cloud or network group came before.
    const bool others = !cloud.isEmpty() || !network.isEmpty();
    out.append({Kind::header,
                tr(others ? QStringLiteral("local_models") : QStringLiteral("models"), {}),
                {},
                false,
                false,
                {}});
    for (const Json &m : local) {
        const QString name = label(m, "name");
        QString text = modelShort(name);
        const std::optional<model_availability::LocalBlock> block = model_availability::localBlock(m);
        QString tooltip;
        if (block) {
            using model_availability::LocalBlock;
            // Any block other than missing or busy reads as not fitting.
            const QString key = *block == LocalBlock::missing ? QStringLiteral("model_missing")
                                : *block == LocalBlock::busy  ? QStringLiteral("model_busy")
                                                              : QStringLiteral("model_wont_fit");
            text += QStringLiteral("  ") + tr(key, {});
            tooltip = label(m, "reason");
        }
        out.append({Kind::item, text, name, !block, isCurrent(name), tooltip});
    }
    out.append({Kind::divider, {}, {}, false, false, {}});
    out.append({Kind::item, tr(QStringLiteral("refresh_models"), {}), refreshValue, true, false, {}});
    return out;
}

QString isolateLtr(const QString &text)
{
    return strings::isolateLtr(text);
}

QString menuText(const QString &text)
{
    QString s = text;
    s.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return s;
}

QByteArray decodeDataUrl(const QString &dataUrl)
{
    // With no comma indexOf gives -1, so mid(0) decodes the whole text.
    const qsizetype comma = dataUrl.indexOf(QLatin1Char(','));
    return QByteArray::fromBase64(dataUrl.mid(comma + 1).toLatin1());
}

} // namespace composer
