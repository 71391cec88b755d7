#pragma once

#include "core/enum_names.h"
#include "core/json_util.h"

#include <QString>

#include <array>
#include <optional>

// Why a model of the server's model list cannot run now.
namespace model_availability {

enum class LocalBlock { missing, busy, wontFit };

constexpr auto enumNames(LocalBlock)
{
    return std::array{EnumName{LocalBlock::missing, "LocalBlock.missing"},
                      EnumName{LocalBlock::busy, "LocalBlock.busy"},
                      EnumName{LocalBlock::wontFit, "LocalBlock.wontFit"}};
}

// "LocalBlock.missing" and so on.
inline QString toString(LocalBlock block)
{
    return enum_names::name(block);
}

// For a model entry: missing when its weights are not installed; when it is not available, busy
// if it would fit in free memory, else wontFit; none when it can run.
std::optional<LocalBlock> localBlock(const Json &entry);

// Why the model pinned to a chat cannot be used: the listed entry's reason (or "unavailable"),
// when the entry says it is not available and it is not merely a busy local model. None when
// nothing is pinned, the model is not listed, or it can be used. entries is the model list.
std::optional<QString> pinUnavailableReason(const std::optional<QString> &pinned, const Json &entries);

} // namespace model_availability
