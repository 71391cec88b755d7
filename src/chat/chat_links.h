#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// What a tap on a link in an answer may hand to the system.
namespace chat_links {

// A web address the system may open: it parses strictly, its scheme is http or https and it
// names a host. None for anything else (file:, javascript:, mailto:, relative links).
std::optional<QUrl> webLink(const QString &target);

// A saved file the system may open with its registered application: documents and media of a
// known list of types, by the last extension. Programs, scripts, shortcuts, installers, web pages
// and anything unknown are not opened (their folder is shown instead).
bool opensDirectly(const QString &fileName);

} // namespace chat_links
