#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The client's persistent preferences: strings and booleans by key. Keys may hold "::" and "/".
class Prefs {
public:
    // Makes a value's UTF-8 bytes; it runs on another thread, so it uses only what it captured.
    using Utf8Producer = std::function<QByteArray()>;
    // Reads a value's UTF-8 bytes; it may run on another thread. Throws when a stored value cannot
    // be read (as opposed to being absent).
    using Utf8Reader = std::function<std::optional<QByteArray>()>;

    virtual ~Prefs() = default;
    virtual std::optional<QString> getString(const QString &key) const = 0;
    virtual std::optional<bool> getBool(const QString &key) const = 0;
    virtual void setString(const QString &key, const QString &value) = 0;
    virtual void setBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
    virtual bool contains(const QString &key) const = 0;

    // Sets a value whose text is made later, off the caller's thread where the store can; reads in
    // the meantime see it (making it then, if need be). For large values: the caller pays for a
    // snapshot, not for the encoding.
    virtual void setStringLater(const QString &key, Utf8Producer produce);
    // A reader of the key's value that the caller may run on a worker: the value as it is now, or
    // as a later write left it.
    virtual Utf8Reader readerFor(const QString &key) const;
    // Completes the writes still pending. flushBlocking waits on the caller's thread (at quit);
    // flush resumes the awaiting coroutine once they are done.
    virtual QCoro::Task<> flush();
    virtual void flushBlocking() {}
};

// Prefs backed by an INI file (QSettings' form) for small values; each key is stored
// percent-encoded so that "/" (QSettings' group separator) and other marks survive the round trip
// unchanged. The INI is rewritten whole on the writer thread and replaces the old one only once
// the disk took all of it. The chat
// histories (keys starting with "bx_chats_v1") are large: each lives in a file of its own in the
// data folder, written by a writer thread, so that a save neither rewrites the INI nor waits on
// the disk. Both kinds of file are readable by the user alone. Reading a large value whose file is
// there but cannot be read throws, so that nobody takes it for absent and saves over it.
class IniPrefs : public Prefs {
public:
    // Without a data folder, the large values go to "<ini name>.d" beside the INI file.
    explicit IniPrefs(const QString &filePath, const QString &dataDir = QString());
    ~IniPrefs() override; // waits for pending writes
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const override;
    void setString(const QString &key, const QString &value) override;
    void setBool(const QString &key, bool value) override;
    void remove(const QString &key) override;
    bool contains(const QString &key) const override;
    void setStringLater(const QString &key, Utf8Producer produce) override;
    Utf8Reader readerFor(const QString &key) const override;
    QCoro::Task<> flush() override;
    void flushBlocking() override;

    QString filePath() const;
    QString dataDir() const;
    // Whether the key's value lives in a file of its own, and which.
    static bool isLargeKey(const QString &key);
    QString valueFilePath(const QString &key) const;

    // For tests: runs on the writer thread before each value file is written, with the key (removals
    // do not call it); returning false fails that write as a full disk would.
    using WriteHook = std::function<bool(const QString &key)>;
    void setWriteHook(WriteHook hook);

private:
    class Values;
    class Writer;
    // Moves a large value still held in the INI (written by an older client) into its file.
    void moveOutOfIni(const QString &key) const;

    QString m_filePath;
    std::shared_ptr<Values> m_ini;
    QString m_dataDir;
    std::shared_ptr<Writer> m_writer;
};

namespace prefs {
// How the writes of values in files of their own (the chat histories) went, told on the UI thread
// once each write is done: a write that failed keeps the last good file, and nothing else would
// know of it.
class WriteReports : public QObject {
    Q_OBJECT
Q_SIGNALS:
    // `failure` is the reason a write failed, or empty when it was written.
    void written(const QString &key, const QString &failure);
};
// The one reporter of the process (made on first use, which start-up and the stores make on the
// UI thread).
WriteReports *writeReports();

// The process-wide store: the user's config folder unless a test installed its own.
Prefs &store();
void install(std::unique_ptr<Prefs> prefs);
// Completes the pending writes of the installed store, if there is one (at quit).
void flushBlocking();
// Default locations: <config>/Brindlet/brindlet.ini and <data>/Brindlet/prefs
QString defaultFilePath();
QString defaultDataDir();
} // namespace prefs
