#pragma once

#include <QString>

#include <stdexcept>

// Failure kinds of talking to the server. Callers sort failures by type (the retry of tool results
// treats a network failure and an unreadable answer alike, and an ApiException by its status), so
// each kind is its own type and none derives from another.

// A failed REST answer: the HTTP status and a readable message.
class ApiException : public std::exception {
public:
    ApiException(int statusCode, QString message);
    int statusCode;
    QString message;
    // "ApiException(<status>): <message>"
    QString toString() const;
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_what;
};

// The request never produced an HTTP answer: refused, dropped, timed out, bad address.
class NetworkError : public std::runtime_error {
public:
    explicit NetworkError(const QString &message);
    QString message() const { return QString::fromStdString(what()); }
};

// An answer that is not valid JSON (or not valid text) where JSON was expected.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const QString &message);
    QString message() const { return QString::fromStdString(what()); }
};

// A JSON value of the wrong type where a record or a call expects a given type.
class TypeError : public std::runtime_error {
public:
    explicit TypeError(const QString &message);
    QString message() const { return QString::fromStdString(what()); }
};

// The message of any caught failure, as texts built from failures show it.
QString errorText(std::exception_ptr error);
