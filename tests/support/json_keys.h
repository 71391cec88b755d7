#pragma once

// Small reads of JSON values for tests that check the order and the texts of a record.

#include "core/json_util.h"

#include <QString>
#include <QStringList>

// The object's member names, in order.
inline QStringList jsonKeys(const Json &object)
{
    QStringList keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys << json::toQString(it.key());
    return keys;
}

// The text value; a test fails with the JSON library's exception when it is not a text.
inline QString jsonText(const Json &value)
{
    return json::toQString(value.get<std::string>());
}
