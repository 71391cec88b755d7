#pragma once

#include "core/enum_names.h"

#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <optional>

// The chips shown under an answer from its assurance data. Labels are translation keys.
namespace assurance {

enum class AssuranceKind { verdict, confidence, model, mentor };

constexpr auto enumNames(AssuranceKind)
{
    return std::array{EnumName{AssuranceKind::verdict, "AssuranceKind.verdict"},
                      EnumName{AssuranceKind::confidence, "AssuranceKind.confidence"},
                      EnumName{AssuranceKind::model, "AssuranceKind.model"},
                      EnumName{AssuranceKind::mentor, "AssuranceKind.mentor"}};
}

// "AssuranceKind.verdict" and so on.
inline QString toString(AssuranceKind kind)
{
    return enum_names::name(kind);
}

struct AssuranceChip {
    AssuranceKind kind = AssuranceKind::verdict;
    std::optional<QString> labelKey; // translation key of the label
    QMap<QString, QString> args;     // values of the label's placeholders
    std::optional<QString> text;     // a literal label (the model chip)
    bool operator==(const AssuranceChip &) const = default;
};

// The assurance fields of an assistant message, named as on the message.
struct AssuranceData {
    std::optional<double> confidence = std::nullopt;
    bool mentorConsulted = false;
    std::optional<QString> mentorModel = std::nullopt;
    std::optional<QString> modelUsed = std::nullopt;
    std::optional<QString> verdict = std::nullopt;
};

// Verdict, confidence, model and mentor chips, in this order, each only when its data is there.
QList<AssuranceChip> assuranceChips(const AssuranceData &data);

// verdict_verified for "verified", verdict_revised for "revised", else verdict_unverified.
QString verdictKey(const QString &verdict);

} // namespace assurance
