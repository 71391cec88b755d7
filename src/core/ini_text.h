#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

// The text of an INI file as QSettings (IniFormat) writes it, for values that are texts: what
// QSettings reads back from it is exactly the map given. The preferences write their INI with it
// themselves, so that a write the disk refuses can be told from one that went through.
namespace ini_text {

// `values` by QSettings key ("group/key" for a key in a group; a key without a group goes to
// [General]).
QByteArray write(const QMap<QString, QString> &values);

} // namespace ini_text
