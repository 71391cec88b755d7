/*
 * Reduces the server's activity map to the footer's view: whether work is running, the prompt
 * tokens of the model doing it, and whether that work may not be attributed to this user.
 */
#include "core/model_activity.h"

namespace model_activity {

ActivityView activityView(const Json &activity)
{
    ActivityView view;
    view.processing = json::boolOr(activity, "processing");

    const Json *busy = nullptr;
    const Json *first = nullptr;
    if (const Json *models = json::member(activity, "models"); models && models->is_array()) {
        for (const Json &model : *models) {
            if (!model.is_object())
                continue;
            if (!first)
                first = &model;
            // The first object entry flagged processing is the busy model; when none is flagged,
            // the first object entry stands in.
            if (json::boolOr(model, "processing")) {
                busy = &model;
                break;
            }
        }
    }
    if (!busy)
        busy = first;

    // Defaults to true, so only an explicit false withholds the tokens.
    const bool isAttributable = json::boolOr(activity, "attributable", true);
    if (const Json *tokens = busy && isAttributable ? json::member(*busy, "prompt_tokens") : nullptr)
        view.promptTokens = json::truncatedInt(*tokens);
    view.unattributed = view.processing && !isAttributable;
    return view;
}

} // namespace model_activity
