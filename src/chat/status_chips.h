#pragma once

#include "core/i18n/strings.h"
#include "core/json_util.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The chips of the status strip in the title bar: the server's sovereignty mode, web access,
// audit, the current run's sovereignty outcome and the mentor.
namespace status_chips {

enum class Tone { ok, warn, muted, brand, slate };

struct Chip {
    QString name; // "mode", "web", "audit", "shield", "mentor"
    Tone tone = Tone::muted;
    QString text;
    QString tooltip;
    bool operator==(const Chip &) const = default;
};

// The current run's sovereignty manifest as the sovereignty store reads it: none for a value that
// could not be read.
struct Shield {
    bool manifest = false; // a manifest is set for the current run
    std::optional<bool> egressed = false;
    std::optional<QStringList> egressTools = QStringList();
    std::optional<QStringList> unobservableTools = QStringList();
    std::optional<bool> attestable = true;
    std::optional<bool> modelLocal = true;
};

// The text with its first character in upper case.
QString cap(const QString &text);
// The run shield chip, or none without a manifest.
std::optional<Chip> runShield(const Shield &shield, const TrFn &tr);
// Every chip, left to right; none at all while the features are none (not loaded, failed, empty).
QList<Chip> chips(const std::optional<Json> &features, const std::optional<Json> &mentor, const Shield &shield,
                  const TrFn &tr);

// The colours of a tone as 0xAARRGGBB; the muted tone's come from the palette and are given.
struct ToneColors {
    quint32 dot;
    quint32 text;
    quint32 border; // the text colour at 25 %
    quint32 fill;
};
ToneColors colorsOf(Tone tone, quint32 muted, quint32 hover);

} // namespace status_chips
