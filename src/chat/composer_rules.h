#pragma once

// The composer's and the toolbar's pure rules: which palette entries a text offers, what a choice
// makes of the text, the short names on the chips and the model menu. No widgets here.

#include "core/i18n/strings.h"
#include "core/json_util.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace composer {

// The slash commands, in the order the palette lists them.
QStringList slashCommands();

struct PaletteEntry {
    enum class Kind { command, file };
    Kind kind = Kind::command;
    QString label;       // "/plan", or a written path
    QString description; // empty for a file
    QString text;        // the whole composer text once the entry is chosen
    bool operator==(const PaletteEntry &) const = default;
};

// At most this many written files are offered for a mention.
inline constexpr int maxMentions = 8;

// Whether the text asks for a palette: it begins with "/" or ends in an "@" mention.
bool wantsPalette(const QString &text);
// The entries for the text; writtenPaths oldest first, as the chat keeps them.
QList<PaletteEntry> palette(const QString &text, const QStringList &writtenPaths, const TrFn &tr);

// The text after a resource was chosen: "In <name>, " before it.
QString withResource(const QString &name, const QString &text);

// The model name as the chip shows it: one leading "Qwen" dropped, hyphens as spaces.
QString modelShort(const QString &name);
// The last piece of a path split at either slash; the path itself when nothing is left.
QString workspaceBasename(const QString &path);

struct MenuItem {
    enum class Kind { item, divider, header };
    Kind kind = Kind::item;
    QString label;
    QString value;
    bool enabled = true;
    bool checked = false;
    QString tooltip; // plain text
    bool operator==(const MenuItem &) const = default;
};

inline const QString defaultValue = QStringLiteral("__default__");
inline const QString refreshValue = QStringLiteral("__refresh__");

// The model menu for the server's list and the chat's model.
QList<MenuItem> modelMenu(const QList<Json> &models, const std::optional<QString> &current, const TrFn &tr);

// Left-to-right isolation for a path, command, id or model name inside a label of either direction.
QString isolateLtr(const QString &text);
// A text for a menu entry: "&" doubled, so that no shortcut letter is made of it.
QString menuText(const QString &text);

// The bytes of a data URL: everything after the first comma (the whole text when there is none),
// Base64-decoded. Pasted and attached images travel in this form.
QByteArray decodeDataUrl(const QString &dataUrl);

} // namespace composer
