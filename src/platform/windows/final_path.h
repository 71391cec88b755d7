#pragma once

#include <QString>

namespace platform::win {

// Where an open file or folder really is, in the form QFileInfo::canonicalFilePath gives
// ("C:/x/y", "//server/share/y"); empty when the system cannot tell. `handle` is a HANDLE.
QString finalPathOf(void *handle);

} // namespace platform::win
