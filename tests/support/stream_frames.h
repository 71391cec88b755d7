#pragma once

// What the chat tests hand the fake server: a signed-in token and the frames of a streamed answer.

#include "core/json_util.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// A token whose payload expires in `minutes`; a tag makes tokens of different accounts differ.
inline QString tokenWithMinutesLeft(int minutes, const QString &tag = {})
{
    const qint64 exp = QDateTime::currentSecsSinceEpoch() + qint64(minutes) * 60;
    Json payload{{"exp", exp}};
    if (!tag.isEmpty())
        payload["tag"] = json::toStd(tag);
    return QStringLiteral("h.")
           + QString::fromLatin1(
               json::dump(payload).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
           + QStringLiteral(".s");
}

// One frame of the streamed answer.
inline QByteArray frame(const char *event, const Json &data)
{
    return QByteArray("event: ") + event + "\ndata: " + json::dump(data) + "\n\n";
}
