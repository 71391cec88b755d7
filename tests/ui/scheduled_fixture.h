/*
 * Sets up a session against the fake server for the scheduled tasks page and its editor, and
 * switches the theme, language and layout direction a picture is taken in.
 */
#pragma once

// A session on the fake server for the scheduled tasks page and its editor, and the looks they
// are pictured in.

#include "core/api.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "fake_server.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QTest>

#include <memory>

// Lets Json be held in a QVariant, as QTest data columns need.
Q_DECLARE_METATYPE(Json)

struct ScheduledFixture {
    FakeServer server;
    std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();

    ScheduledFixture()
    {
        QVERIFY(server.start());
        session->setAddress(server.baseUrl());
        session->setToken(QStringLiteral("tok"));
    }
    ApiClient api() const { return ApiClient(session.get()); }

    // Queues one GET /api/scheduled answer holding the tasks and the sovereignty mode, delayed by
    // delayMs when nonzero.
    void answerList(const Json &tasks, const QString &mode = QStringLiteral("standard"), int delayMs = 0)
    {
        server.enqueue(
            "GET", "/api/scheduled",
            FakeAnswer::json(200, Json{{"tasks", tasks}, {"sovereignty_mode", mode.toStdString()}}).delayed(delayMs));
    }
};

inline void applyLook(bool dark, const QString &language)
{
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    QApplication::setLayoutDirection(strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
}

// Undoes applyLook: light theme, English, left to right.
inline void resetLook()
{
    theme::apply(theme::buildLightTheme());
    L10nX::setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
}
