#include "core/model_activity.h"

#include <cmath>
#include <limits>

namespace model_activity {

namespace {

bool isTrue(const Json &map, const char *key)
{
    const Json *m = json::member(map, key);
    return m && m->is_boolean() && m->get<bool>();
}

// A number truncated toward zero; none when it is no number or lies beyond a 64-bit integer.
std::optional<qint64> truncated(const Json *value)
{
    if (!value || !value->is_number())
        return std::nullopt;
    if (value->is_number_unsigned()) {
        const quint64 u = value->get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value->is_number_integer())
        return value->get<qint64>();
    const double d = std::trunc(value->get<double>());
    // 2^63 is the first value out of range; every double below it converts exactly.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
        return std::nullopt;
    return qint64(d);
}

} // namespace

ActivityView activityView(const Json &activity)
{
    ActivityView view;
    view.processing = isTrue(activity, "processing");

    const Json *busy = nullptr;
    const Json *first = nullptr;
    if (const Json *models = json::member(activity, "models"); models && models->is_array()) {
        for (const Json &model : *models) {
            if (!model.is_object())
                continue;
            if (!first)
                first = &model;
            if (isTrue(model, "processing")) {
                busy = &model;
                break;
            }
        }
    }
    if (!busy)
        busy = first;

    const Json *attributable = json::member(activity, "attributable");
    const bool isAttributable = !(attributable && attributable->is_boolean() && !attributable->get<bool>());
    if (isAttributable && busy)
        view.promptTokens = truncated(json::member(*busy, "prompt_tokens"));
    view.unattributed = view.processing && !isAttributable;
    return view;
}

} // namespace model_activity
