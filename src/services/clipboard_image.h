#pragma once

// Reads the image the user copied, as PNG bytes, for pasting into the chat composer.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <optional>

struct ClipboardImageResult {
    std::optional<QByteArray> bytes; // the PNG file's bytes; none when no image was read
    bool needsTool = false;          // true only when no way to read the clipboard could be started
};

// An outside program that saves the clipboard image as PNG to a file: "{OUT}" inside an argument
// stands for the file's path, which the program also finds in the environment variable
// BRINDLET_PASTE_OUT (a script then needs no quoting of the path). It exits with 0 once it saved
// the image.
struct ClipboardImageProbe {
    QString command;
    QStringList args;
};

namespace clipboard_image {

// The clipboard's image. Windows asks PowerShell; elsewhere the desktop's clipboard is read through
// the application's own connection to it, which needs a GUI application. Never fails.
QCoro::Task<ClipboardImageResult> readClipboardImage();

// True for more than 8 bytes that begin with the PNG signature's first four.
bool isPng(const QByteArray &bytes);

// Tries the probes in order, each in a private temporary folder that is removed afterwards and
// within budgetMs; the first PNG wins. needsTool is true when none of them could be started.
QCoro::Task<ClipboardImageResult> runProbes(QList<ClipboardImageProbe> probes, int budgetMs);

// The probes of this system, in order (Windows: PowerShell; none elsewhere).
QList<ClipboardImageProbe> systemProbes();

} // namespace clipboard_image
