#pragma once

#include <QString>
#include <QStringView>

#include <functional>

// Text files as the file tools read and write them: strict UTF-8 (a leading byte order mark kept
// as U+FEFF, so that writing the text back keeps it) and lines that end at "\n", "\r\n" or a lone
// "\r". Everything here blocks on the file system: call it off the UI thread.
namespace text_file {

// What a failed strict decoding reports.
QString notUtf8Text();

// The whole file as strict UTF-8. Throws with the reason when it cannot be read or decoded.
QString readStrictUtf8(const QString &path);

// Replaces the file's content whole with the text as UTF-8: a failed write leaves the old content
// (and the file's permissions) as they were. Throws with the reason.
void writeWhole(const QString &path, const QString &text);

// Called with each line, without its line end; returns false to stop.
using LineSink = std::function<bool(QStringView line)>;

// The lines of a text; a final line break does not start another line.
void forEachLine(QStringView text, const LineSink &onLine);

// The file's lines, read and decoded piece by piece so that only the line at hand is held. Throws
// with the reason when the file cannot be read or is not UTF-8 (lines before the fault have been
// handed over by then).
void forEachFileLine(const QString &path, const LineSink &onLine);

} // namespace text_file
