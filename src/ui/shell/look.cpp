/*
 * Reads the current theme from the application palette and serves the shell's colour roles and the
 * texts of translation keys. isDark judges the window colour's lightness, roles picks one of two
 * fixed colour sets by that answer, and tr looks a key up in one fixed English table.
 */
#include "ui/shell/look.h"

#include <QApplication>
#include <QHash>
#include <QPalette>

namespace look {

bool isDark()
{
    // Lightness runs from 0 to 255, so 128 splits it in half: a window colour with lightness 30
    // reads as dark, one with 240 as light.
    return QApplication::palette().color(QPalette::Window).lightness() < 128;
}

Roles roles()
{
    // The six colours go in the order of the Roles fields: background, text, border, hover, muted,
    // accent. The accent is the same in both sets.
    if (isDark())
        return {QColor::fromRgba(0xFF1C1C1C), QColor::fromRgba(0xFFBEBEBE), QColor::fromRgba(0xFF333333),
                QColor::fromRgba(0xFF2E2E2E), QColor::fromRgba(0xFFA2A2A2), QColor::fromRgba(0xFF2563EB)};
    return {QColor::fromRgba(0xFFFFFFFF), QColor::fromRgba(0xFF17171C), QColor::fromRgba(0xFFE8E8EE),
            QColor::fromRgba(0xFFF0F0F3), QColor::fromRgba(0xFF6B6B77), QColor::fromRgba(0xFF2563EB)};
}

QString tr(const char *key)
{
    // Built once, on the first call, and kept for the life of the program.
    static const QHash<QString, QString> english = {
        {QStringLiteral("login_tagline"), QStringLiteral("Secure on-prem coding agent")},
        {QStringLiteral("session_expired"), QStringLiteral("You've been signed out — please sign in again.")},
        {QStringLiteral("brindlet_server"), QStringLiteral("Brindlet server")},
        {QStringLiteral("username"), QStringLiteral("Username")},
        {QStringLiteral("password"), QStringLiteral("Password")},
        {QStringLiteral("sign_in_with"), QStringLiteral("Sign in with")},
        {QStringLiteral("local_account"), QStringLiteral("Local account")},
        {QStringLiteral("login"), QStringLiteral("Log in")},
        {QStringLiteral("invalid_credentials"), QStringLiteral("Invalid username or password")},
        {QStringLiteral("server_unreachable"),
         QStringLiteral("Cannot reach the server. Check the URL and that it is running.")},
        {QStringLiteral("signed_in_as"), QStringLiteral("Signed in as")},
        {QStringLiteral("log_out"), QStringLiteral("Log out")},
        {QStringLiteral("admin"), QStringLiteral("Admin")},
        {QStringLiteral("user"), QStringLiteral("User")},
    };
    const QString k = QString::fromLatin1(key);
    // A key missing from the table comes back as its own text, so a gap shows the key rather than
    // an empty label.
    return english.value(k, k);
}

} // namespace look
