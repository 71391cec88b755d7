#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>

// The images kept with a user message in the chat history, which is persisted: reduced to at most
// 768 pixels on the longer side, while the server still gets the images as attached.
namespace history_images {

inline constexpr int maxSide = 768;

// The data URL unchanged when neither side exceeds 768 pixels or any step fails; otherwise a PNG
// data URL of the image scaled so that its longer side is 768 (the width for a square).
QString reduced(const QString &dataUrl);
// Every image reduced, off the UI thread.
QCoro::Task<QStringList> reduceAll(QStringList dataUrls);

} // namespace history_images
