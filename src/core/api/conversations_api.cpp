#include "core/api.h"

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>

#include <memory>
#include <stdexcept>

// The REST client: conversations, uploads and artifacts.

namespace {

// The file name as one quoted parameter of a Content-Disposition header: a double quote, CR or LF
// would end the parameter or the header, and a backslash escapes the next character in a quoted
// string, so they are percent-escaped as browsers do.
QByteArray dispositionFileName(const QString &name)
{
    QByteArray out;
    for (const char c : name.toUtf8()) {
        if (c == '"')
            out += "%22";
        else if (c == '\\')
            out += "%5C";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

} // namespace

QCoro::Task<> ApiClient::deleteConversation(QString conversationId)
{
    try {
        co_await api::del(m_transport, QStringLiteral("/api/conversations/") + api::pathComponent(conversationId));
    } catch (...) {
    }
}

QCoro::Task<Json> ApiClient::uploadFile(QString filePath, QString conversationId)
{
    auto file = std::make_unique<QFile>(filePath);
    if (!file->open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("Cannot open file, path = '%1' (%2)").arg(filePath, file->errorString()).toStdString());
    auto multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    QHttpPart field;
    field.setRawHeader("Content-Disposition", "form-data; name=\"conversation_id\"");
    field.setBody(conversationId.toUtf8());
    QHttpPart filePart;
    filePart.setRawHeader("Content-Disposition", "form-data; name=\"file\"; filename=\""
                                                     + dispositionFileName(QFileInfo(filePath).fileName()) + '"');
    filePart.setRawHeader("Content-Type", "application/octet-stream");
    filePart.setBodyDevice(file.get());
    file.release()->setParent(multipart.get()); // read while sending, freed with the form
    multipart->append(field);
    multipart->append(filePart);

    Transport::Request request;
    request.method = QByteArrayLiteral("POST");
    request.path = QStringLiteral("/api/uploads");
    request.body = Transport::Body::multipart(std::move(multipart));
    request.options.timeoutMs = Transport::noLimit; // a large file on a slow line takes its time
    request.options.redirects = Transport::Redirects::None;
    const Transport::Answer answer = co_await m_transport.send(std::move(request));
    const Json parsed = api::readAnswer(answer.status, answer.body, answer.contentType);
    co_return json::requireMap(parsed, "upload");
}

QCoro::Task<> ApiClient::deleteArtifact(QString session, QString fileName)
{
    co_await api::del(m_transport, QStringLiteral("/api/artifacts/%1/%2")
                                       .arg(api::pathComponent(session), api::pathComponent(fileName)));
}
