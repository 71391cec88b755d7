#pragma once

#include "platform/confined_fs.h"

#include <QString>
#include <QStringView>

class QIODevice;

#include <functional>

// Text files as the file tools read and write them: strict UTF-8 (a leading byte order mark kept
// as U+FEFF, so that writing the text back keeps it) and lines that end at "\n", "\r\n" or a lone
// "\r". Everything here blocks on the file system: call it off the UI thread.
namespace text_file {

// What a failed strict decoding reports.
QString notUtf8Text();

// The rest of the open file as strict UTF-8. Throws with the reason when it cannot be read or
// decoded.
QString readStrictUtf8(QIODevice &file);

// Replaces the entry `name` of the open folder whole with the text as UTF-8, as
// platform::confined::replaceFile does: a failed write leaves the old content (and the file's
// permissions) as they were. Throws with the reason.
void writeWhole(const platform::confined::Folder &folder, const QString &name, const QString &text);

// Called with each line, without its line end; returns false to stop.
using LineSink = std::function<bool(QStringView line)>;

// Called with the start of each line (at most the units asked for) and the line's whole length.
using LineHeadSink = std::function<bool(QStringView head, qsizetype length)>;

// The lines of a text; a final line break does not start another line.
void forEachLine(QStringView text, const LineSink &onLine);

// The open file's lines from its current position, read and decoded piece by piece so that only
// the line at hand is held. Throws with the reason when the file cannot be read or is not UTF-8
// (lines before the fault have been handed over by then).
void forEachFileLine(QIODevice &file, const LineSink &onLine);

// As forEachFileLine, but no more than `headUnits` of a line are ever held: a file of one endless
// line is read through in bounded memory. The head may end inside a surrogate pair.
void forEachFileLineHead(QIODevice &file, qsizetype headUnits, const LineHeadSink &onLine);

} // namespace text_file
