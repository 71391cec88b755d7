#include "chat/chat_links.h"

#include <QFileInfo>
#include <QSet>

namespace chat_links {

std::optional<QUrl> webLink(const QString &target)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    const QString scheme = url.scheme(); // QUrl keeps schemes in lower case
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    return url;
}

bool opensDirectly(const QString &fileName)
{
    // Types whose registered applications show content and run none of it. Web pages, SVG and
    // macro-enabled office files are left out: their viewers run what they hold.
    static const QSet<QString> types = {
        QStringLiteral("pdf"),  QStringLiteral("txt"),  QStringLiteral("md"),   QStringLiteral("csv"),
        QStringLiteral("tsv"),  QStringLiteral("log"),  QStringLiteral("json"), QStringLiteral("rtf"),
        QStringLiteral("doc"),  QStringLiteral("docx"), QStringLiteral("xls"),  QStringLiteral("xlsx"),
        QStringLiteral("ppt"),  QStringLiteral("pptx"), QStringLiteral("odt"),  QStringLiteral("ods"),
        QStringLiteral("odp"),  QStringLiteral("png"),  QStringLiteral("jpg"),  QStringLiteral("jpeg"),
        QStringLiteral("gif"),  QStringLiteral("webp"), QStringLiteral("bmp"),  QStringLiteral("tif"),
        QStringLiteral("tiff"), QStringLiteral("mp3"),  QStringLiteral("wav"),  QStringLiteral("ogg"),
        QStringLiteral("flac"), QStringLiteral("m4a"),  QStringLiteral("mp4"),  QStringLiteral("webm"),
        QStringLiteral("mov"),  QStringLiteral("mkv"),  QStringLiteral("avi"),
    };
    // Windows drops trailing dots and spaces from a name, so "a.exe." is a program there.
    QString name = fileName;
    while (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        name.chop(1);
    const QString suffix = QFileInfo(name).suffix().toLower();
    return !suffix.isEmpty() && types.contains(suffix);
}

} // namespace chat_links
