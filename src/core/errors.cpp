/*
 * Gives the failure types their texts: each keeps a message readable through what(), and errorText
 * turns any stored failure back into text.
 */
#include "core/errors.h"

ApiException::ApiException(int statusCode, QString message)
    : statusCode(statusCode), message(std::move(message)), m_what(toString().toStdString())
{
}

QString ApiException::toString() const
{
    return QStringLiteral("ApiException(%1): %2").arg(statusCode).arg(message);
}

NetworkError::NetworkError(const QString &message) : std::runtime_error(message.toStdString())
{
}
FormatError::FormatError(const QString &message) : std::runtime_error(message.toStdString())
{
}
TypeError::TypeError(const QString &message) : std::runtime_error(message.toStdString())
{
}

// Rethrows to sort by type: an ApiException gives toString, another std::exception its what() read
// as UTF-8, anything else a fixed text; a null pointer gives empty.
QString errorText(std::exception_ptr error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.toString();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}
