/*
 * Builds the title bar's status chips from the server's feature answer, the mentor answer and the
 * run's sovereignty shield, and maps each tone to ARGB colours. chips fixes the order and decides
 * which chips appear, and it calls runShield for the shield chip. All texts come through the given
 * translate function and are joined with a spaced middle dot. Every function works only on its
 * arguments and returns values.
 */
#include "chat/status_chips.h"
#include "core/i18n/strings.h"

namespace status_chips {

namespace {

// One blank on each side, narrower than the settings pages' separator.
const QString kDot = QStringLiteral(" \u00B7 ");
const QString kDash = QStringLiteral("\u2014");

QString joinedOrDash(const std::optional<QStringList> &names)
{
    // A list that could not be read (none) and an empty list both show a dash.
    return names && !names->isEmpty() ? names->join(QStringLiteral(", ")) : kDash;
}

quint32 withAlpha(quint32 argb, quint32 alpha)
{
    // Replaces the top byte of an ARGB value: 0x10B981 with alpha 64 gives 0x4010B981.
    return (alpha << 24) | (argb & 0xFFFFFFu);
}

} // namespace

QString cap(const QString &text)
{
    if (text.isEmpty())
        return text;
    // Upper-cases the first UTF-16 unit only, so "relaxed" gives "Relaxed".
    return text.left(1).toUpper() + text.mid(1);
}

std::optional<Chip> runShield(const Shield &shield, const TrFn &tr)
{
    if (!shield.manifest)
        return std::nullopt;
    Chip chip;
    chip.name = QStringLiteral("shield");
    // Comparing with true and false treats an unreadable value (none) as neither, so it falls to
    // the unverified branch.
    if (shield.egressed == true) {
        chip.tone = Tone::warn;
        chip.text = tr(QStringLiteral("sov_egress"), {});
        chip.tooltip = tr(QStringLiteral("sov_egressWhy"),
                          {{QStringLiteral("tools"), strings::isolateLtr(joinedOrDash(shield.egressTools))}});
        // A model not known to be local, either false or unreadable, adds the cloud model note.
        if (shield.modelLocal != true)
            chip.tooltip += kDot + tr(QStringLiteral("sov_cloudModel"), {});
    } else if (shield.egressed == false && shield.attestable == true) {
        // A reading the store could not make proves nothing: only a clean manifest is on-prem.
        chip.tone = Tone::ok;
        chip.text = tr(QStringLiteral("sov_onprem"), {});
        chip.tooltip = tr(QStringLiteral("sov_onpremWhy"), {});
    } else {
        chip.tone = Tone::slate;
        chip.text = tr(QStringLiteral("sov_unverified"), {});
        chip.tooltip = tr(QStringLiteral("sov_unverifiedWhy"),
                          {{QStringLiteral("tools"), strings::isolateLtr(joinedOrDash(shield.unobservableTools))}});
    }
    return chip;
}

QList<Chip> chips(const std::optional<Json> &features, const std::optional<Json> &mentor, const Shield &shield,
                  const TrFn &tr)
{
    QList<Chip> out;
    // An answer that is missing, not an object or an empty object gives no chips at all, not even
    // mode and web.
    if (!features || !features->is_object() || features->empty())
        return out;
    const Json &f = *features;
    // The mode is compared lower-cased, so "Strict" counts as strict. Other modes show
    // capitalised, for example "relaxed" as "Relaxed".
    const QString mode = json::optText(f, "sovereignty_mode").value_or(QString()).toLower();
    QStringList enabled;
    if (const Json *list = json::optList(f, "enabled_features"))
        for (const Json &item : *list)
            if (item.is_string())
                enabled << json::toQString(item.get<std::string>());
    // Web starts from the enabled features list. A boolean web_enabled then overrides it either
    // way, and a non-boolean value is ignored.
    bool web = enabled.contains(QStringLiteral("connectors.web_search"))
               || enabled.contains(QStringLiteral("connectors.web_fetch"));
    if (const Json *value = json::member(f, "web_enabled"); value && value->is_boolean())
        web = value->get<bool>();
    // Audit stays none unless the answer has a boolean, and without one the audit chip is left
    // out.
    std::optional<bool> audit;
    if (const Json *value = json::member(f, "audit"); value && value->is_boolean())
        audit = value->get<bool>();

    if (mode == QLatin1String("strict"))
        out << Chip{QStringLiteral("mode"), Tone::ok, tr(QStringLiteral("strict_sealed"), {}), {}};
    else if (!mode.isEmpty())
        out << Chip{QStringLiteral("mode"), Tone::warn, cap(mode), {}};
    else
        out << Chip{QStringLiteral("mode"), Tone::muted, tr(QStringLiteral("mode"), {}) + kDot + kDash, {}};

    const QString on = tr(QStringLiteral("on"), {});
    const QString off = tr(QStringLiteral("off"), {});
    out << Chip{QStringLiteral("web"),
                web ? Tone::ok : Tone::muted,
                tr(QStringLiteral("web"), {}) + kDot + (web ? on : off),
                {}};
    if (audit)
        out << Chip{QStringLiteral("audit"),
                    *audit ? Tone::ok : Tone::muted,
                    tr(QStringLiteral("audit"), {}) + kDot + (*audit ? on : off),
                    {}};
    if (std::optional<Chip> s = runShield(shield, tr))
        out << *s;
    // The mentor chip needs a mentor answer whose ready is true. Without a model text, the chip's
    // text ends in the dot.
    if (mentor && json::boolOr(*mentor, "ready"))
        out << Chip{QStringLiteral("mentor"),
                    Tone::brand,
                    tr(QStringLiteral("mentor"), {}) + kDot + json::optText(*mentor, "model").value_or(QString()),
                    {}};
    return out;
}

ToneColors colorsOf(Tone tone, quint32 muted, quint32 hover)
{
    const auto of = [](quint32 dot, quint32 text) {
        // Dot and text get full alpha, the border is the text at 64/255 (about 25 %) and the fill
        // is the text at 20/255.
        return ToneColors{0xFF000000u | dot, 0xFF000000u | text, withAlpha(text, 64), withAlpha(text, 20)};
    };
    switch (tone) {
    case Tone::ok:
        return of(0x34D399, 0x10B981);
    case Tone::warn:
        return of(0xFBBF24, 0xF59E0B);
    case Tone::brand:
        return of(0xC4B5FD, 0xA78BFA);
    case Tone::slate:
        return of(0xCBD5E1, 0x94A3B8);
    case Tone::muted:
        break;
    }
    // The muted tone uses the given palette colours, with the hover colour as its fill unchanged.
    return ToneColors{muted, muted, withAlpha(muted, 64), hover};
}

} // namespace status_chips
