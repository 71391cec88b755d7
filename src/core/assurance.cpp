#include "core/assurance.h"

#include <cmath>

namespace assurance {

QString verdictKey(const QString &verdict)
{
    if (verdict == QLatin1String("verified"))
        return QStringLiteral("verdict_verified");
    if (verdict == QLatin1String("revised"))
        return QStringLiteral("verdict_revised");
    return QStringLiteral("verdict_unverified");
}

namespace {

// Per cent rounded half away from zero, as decimal text. Formatting the rounded real keeps any
// finite value exact without an integer overflow; -0 reads as 0.
QString percentText(double confidence)
{
    const double pct = std::round(confidence * 100.0);
    if (pct == 0)
        return QStringLiteral("0");
    return QString::number(pct, 'f', 0);
}

} // namespace

QList<AssuranceChip> assuranceChips(const AssuranceData &data)
{
    QList<AssuranceChip> chips;
    if (data.verdict && !data.verdict->isEmpty())
        chips.append({AssuranceKind::verdict, verdictKey(*data.verdict), {}, std::nullopt});
    // A confidence that is no finite number cannot be shown as a percentage.
    if (data.confidence && std::isfinite(*data.confidence * 100.0))
        chips.append({AssuranceKind::confidence,
                      QStringLiteral("confidence_pct"),
                      {{QStringLiteral("pct"), percentText(*data.confidence)}},
                      std::nullopt});
    if (data.modelUsed && !data.modelUsed->isEmpty())
        chips.append({AssuranceKind::model, std::nullopt, {}, *data.modelUsed});
    if (data.mentorConsulted)
        chips.append({AssuranceKind::mentor,
                      QStringLiteral("mentor_used"),
                      {{QStringLiteral("model"), data.mentorModel.value_or(QStringLiteral("cloud"))}},
                      std::nullopt});
    return chips;
}

} // namespace assurance
