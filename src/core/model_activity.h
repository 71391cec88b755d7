#pragma once

#include "core/json_util.h"

#include <optional>

// The server's model activity, read for the footer shown while a run is quiet.
namespace model_activity {

struct ActivityView {
    bool processing = false;            // the server is processing model work now
    std::optional<qint64> promptTokens; // of the busy model, when the work may be attributed to the user
    bool unattributed = false;          // processing, but the work may not be attributed to this user
    bool operator==(const ActivityView &) const = default;
};

// activity is the server's activity map; null or any other value reads as an empty map.
ActivityView activityView(const Json &activity);

} // namespace model_activity
