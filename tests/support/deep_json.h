#pragma once

#include "core/json_util.h"

#include <QByteArray>

// Values nested far deeper than any reader may recurse, for the checks that the client refuses them
// instead of overflowing its stack.

// The text of `depth` lists inside each other around `inner`: "[[[inner]]]".
inline QByteArray deepListText(int depth, const QByteArray &inner = {})
{
    return QByteArray(depth, '[') + inner + QByteArray(depth, ']');
}

// The same as a value, built without recursion (nlohmann's own destructor does not recurse either).
inline Json deepList(int depth)
{
    Json value = Json::array();
    for (int i = 1; i < depth; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}
