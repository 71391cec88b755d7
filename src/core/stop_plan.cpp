#include "core/stop_plan.h"

namespace stop_plan {

StopPlan stopPlan(bool hasLiveStream, const std::optional<QString> &serverRunId)
{
    if (hasLiveStream)
        return StopPlan{std::nullopt, true};
    if (serverRunId && !serverRunId->isEmpty())
        return StopPlan{serverRunId, false};
    return StopPlan{};
}

QString warningText(const QString &message, const std::optional<QString> &errorId)
{
    static const QString sign = QStringLiteral("\u26A0\uFE0F");
    QString text = message.startsWith(sign) ? message : sign + QLatin1Char(' ') + message;
    // An empty id names nothing; a pair of empty backticks would only look broken.
    if (errorId && !errorId->isEmpty())
        text += QStringLiteral("\n\n`") + *errorId + QLatin1Char('`');
    return text;
}

} // namespace stop_plan
