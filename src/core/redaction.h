#pragma once

#include <QString>

// Redaction of reported text: secrets (passwords, tokens, keys, credentials in addresses, headers,
// settings files, command lines and documents) and the user names in home-folder paths are
// replaced by "«redacted»" before anything leaves the machine.
namespace redaction {

// The redaction rules applied in order; "«redacted»" when applying them fails.
QString redactText(const QString &text);

} // namespace redaction
