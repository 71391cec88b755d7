#include "core/prefs.h"

#include "core/async.h"
#include "core/atomic_file.h"
#include "core/ini_text.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
const QString largePrefix = QStringLiteral("bx_chats_v1");

QString encodeKey(const QString &key)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

std::unique_ptr<Prefs> &slot()
{
    static std::unique_ptr<Prefs> instance;
    return instance;
}

std::optional<bool> boolFrom(const std::optional<QString> &s)
{
    if (s == QLatin1String("true"))
        return true;
    if (s == QLatin1String("false"))
        return false;
    return std::nullopt; // absent, or stored as something else: not a boolean
}

// A folder only the user can enter, made with its parents if missing.
bool makePrivateDir(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    QDir parent = QFileInfo(path).absoluteDir();
    if (!parent.mkpath(QStringLiteral(".")))
        return false;
    return QDir().mkdir(path, ownerOnly | QFileDevice::ExeOwner) || QFileInfo(path).isDir();
}

// The INI file is there and the user's alone from the start (each rewrite is made 0600 too). A
// file left readable by an older client is tightened: it held the chat histories.
void preparePrivateFile(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        QDir().mkpath(info.absolutePath());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly))
            file.close();
    } else if (info.permissions() & ~(ownerOnly | QFileDevice::ReadUser | QFileDevice::WriteUser)) {
        QFile::setPermissions(path, ownerOnly);
    }
}

std::optional<QByteArray> readValueFile(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("a stored value cannot be read: " + file.errorString().toStdString());
    return file.readAll();
}

} // namespace

// ---- Prefs: what a store without files of its own does ----

void Prefs::setStringLater(const QString &key, Utf8Producer produce)
{
    setString(key, QString::fromUtf8(produce()));
}

Prefs::Utf8Reader Prefs::readerFor(const QString &key) const
{
    return [value = getString(key)]() -> std::optional<QByteArray> {
        if (!value)
            return std::nullopt;
        return value->toUtf8();
    };
}

QCoro::Task<> Prefs::flush()
{
    co_return;
}

// ---- The small values ----

// The small values of one INI file, shared by every store on it in the process (as QSettings
// shares a file's values). QSettings reads the file, once; the writer thread writes it with
// ini_text and atomic_file, in QSettings' own form: QSettings' own write would put a short file in
// place of the good one when the disk refuses the last bytes (its failed flush does not stop the
// rename).
class IniPrefs::Values {
public:
    explicit Values(QString path) : m_path(std::move(path))
    {
        const QSettings settings(m_path, QSettings::IniFormat);
        if (settings.status() == QSettings::AccessError) {
            // What cannot be read is never written over (a malformed line, by contrast, is
            // skipped, as QSettings skips it).
            m_unreadable = true;
            qWarning().noquote() << "Preferences: the file" << m_path << "cannot be read";
        }
        for (const QString &key : settings.allKeys())
            m_values.insert(key, settings.value(key).toString());
    }

    static std::shared_ptr<Values> forFile(const QString &path)
    {
        static std::mutex mutex;
        static QHash<QString, std::weak_ptr<Values>> open;
        const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
        std::lock_guard lock(mutex);
        if (std::shared_ptr<Values> live = open.value(absolute).lock())
            return live;
        open.removeIf([](const auto &entry) { return entry.value().expired(); });
        auto made = std::make_shared<Values>(absolute);
        open.insert(absolute, made);
        return made;
    }

    std::optional<QString> value(const QString &key) const
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_values.constFind(key); it != m_values.cend())
            return *it;
        return std::nullopt;
    }
    bool contains(const QString &key) const
    {
        std::lock_guard lock(m_mutex);
        return m_values.contains(key);
    }
    QStringList keys() const
    {
        std::lock_guard lock(m_mutex);
        return m_values.keys();
    }
    void set(const QString &key, const QString &value)
    {
        std::lock_guard lock(m_mutex);
        m_values.insert(key, value);
    }
    // Whether the key was there.
    bool remove(const QString &key)
    {
        std::lock_guard lock(m_mutex);
        return m_values.remove(key) > 0;
    }

    // Replaces the file with the values as they are now; on a failure the file keeps what it
    // held. Returns the reason of a failure.
    std::optional<QString> write()
    {
        std::lock_guard writing(m_writeMutex); // the newest values are the last written
        QByteArray bytes;
        {
            std::lock_guard lock(m_mutex);
            if (m_unreadable)
                return QStringLiteral("the file could not be read");
            bytes = ini_text::write(m_values);
        }
        std::optional<QString> failure = atomic_file::replace(m_path, bytes, ownerOnly);
        m_unwritten = failure.has_value();
        return failure;
    }

    // Whether the last write was refused: the file is older than the values.
    bool unwritten() const { return m_unwritten; }

private:
    const QString m_path;
    mutable std::mutex m_mutex;
    std::mutex m_writeMutex;
    QMap<QString, QString> m_values; // by QSettings key
    bool m_unreadable = false;
    std::atomic<bool> m_unwritten{false};
};

// ---- The writer of the large values ----

// One thread writes the value files, one file at a time. Each key holds at most one waiting job,
// and a newer one replaces it, so a burst of saves costs one write for the file being written and
// one for the newest state.
class IniPrefs::Writer {
public:
    struct Job {
        enum Kind { Text, Produce, Remove, SyncIni };
        Kind kind = Text;
        QString text;
        Utf8Producer produce;
        quint64 serial = 0;
        // The value an older client left in the INI, written before this job's own value: the
        // INI forgets it only once a file holds it, so a quit at any moment loses nothing.
        std::optional<QString> fromIni;
        bool moveOnly = false; // no newer value came after the move
    };

    Writer(QString dir, std::shared_ptr<Values> ini)
        : m_dir(std::move(dir)), m_ini(std::move(ini)), m_reports(prefs::writeReports())
    {
    }

    ~Writer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    QString dir() const { return m_dir; }

    // Writes out the INI's small values changed so far; a burst of changes costs one rewrite.
    void postIniSync()
    {
        Job job;
        job.kind = Job::SyncIni;
        post(iniSyncKey(), std::move(job));
    }

    QString pathFor(const QString &key) const
    {
        // Hashed: any key makes a short, safe name, and keys differing only in case stay apart
        // on file systems that ignore case.
        const QByteArray hash = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
        return m_dir + QLatin1Char('/') + QString::fromLatin1(hash) + QStringLiteral(".value");
    }

    void post(const QString &key, Job job)
    {
        {
            std::lock_guard lock(m_mutex);
            job.serial = ++m_serial;
            if (!m_queued.contains(key))
                m_order.append(key);
            else if (const std::optional<QString> moving = m_queued.value(key).fromIni; moving && !job.fromIni)
                job.fromIni = moving; // a newer value does not skip the move out of the INI
            m_queued.insert(key, std::move(job));
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_all();
    }

    // The job that will decide the key's file: the waiting one, else the one being written.
    std::optional<Job> pending(const QString &key) const
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_queued.constFind(key); it != m_queued.cend())
            return *it;
        if (m_busyKey && *m_busyKey == key)
            return m_busyJob;
        return std::nullopt;
    }

    // A read made a waiting job's text: keep it, so that neither the next read nor the write makes
    // it again.
    void keepText(const QString &key, quint64 serial, const QString &text)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_queued.find(key);
        if (it != m_queued.end() && it->serial == serial) {
            it->kind = Job::Text;
            it->text = text;
            it->produce = nullptr;
        }
    }

    bool isIdle() const
    {
        std::lock_guard lock(m_mutex);
        return m_queued.isEmpty() && !m_busyKey;
    }

    void waitIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queued.isEmpty() && !m_busyKey; });
    }

    void setHook(WriteHook hook)
    {
        std::lock_guard lock(m_mutex);
        m_hook = std::move(hook);
    }

    // Moves a value an older client left in the INI into its file, on this thread: the file is
    // written first, and the INI forgets the value once it is. Reads meanwhile see the value as
    // a waiting job. Once per key and run.
    void postMove(const QString &key, const QString &text)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_iniHeld.contains(key))
                return;
            m_iniHeld.insert(key);
        }
        Job job;
        job.kind = Job::Text;
        job.text = text;
        job.fromIni = text;
        job.moveOnly = true;
        post(key, std::move(job));
    }

    // True once: the first use of the store, when every large value of the INI moves.
    bool claimFirstUse()
    {
        std::lock_guard lock(m_mutex);
        return !std::exchange(m_used, true);
    }

    // Whether a move out of the INI of the key was asked for and the INI still holds its value.
    bool iniHeld(const QString &key) const
    {
        std::lock_guard lock(m_mutex);
        return m_iniHeld.contains(key);
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_order.isEmpty(); });
            if (m_order.isEmpty())
                return; // stopping, and nothing is left to write
            const QString key = m_order.takeFirst();
            m_busyJob = m_queued.take(key);
            m_busyKey = key;
            const Job job = m_busyJob;
            const WriteHook hook = m_hook;
            lock.unlock();
            perform(key, job, hook);
            lock.lock();
            m_busyKey.reset();
            m_busyJob = Job();
            if (m_queued.isEmpty())
                m_idle.notify_all();
        }
    }

    void perform(const QString &key, const Job &job, const WriteHook &hook)
    {
        if (job.kind == Job::SyncIni) {
            syncIni();
            return;
        }
        // The value the INI held goes to its file before anything newer does.
        if (job.fromIni && writeFile(key, job.fromIni->toUtf8(), hook))
            forgetInIni(key);
        if (job.moveOnly)
            return;
        if (job.kind == Job::Remove) {
            QFile::remove(pathFor(key));
            return;
        }
        QByteArray bytes;
        try {
            bytes = job.kind == Job::Text ? job.text.toUtf8() : job.produce();
        } catch (const std::exception &e) {
            qWarning().noquote() << "Preferences: the value of" << key << "was not made:" << e.what();
            report(key, QString::fromUtf8(e.what()));
            return;
        } catch (...) {
            qWarning().noquote() << "Preferences: the value of" << key << "was not made";
            report(key, QStringLiteral("the value could not be made"));
            return;
        }
        QString failure;
        // A value whose move failed (a full disk) and that is now written anew: the INI's copy
        // is older, and would otherwise come back over it at the next start.
        if (writeFile(key, bytes, hook, &failure))
            forgetInIni(key);
        report(key, failure);
    }

    // Drops the key's value from the INI once a file holds it (or a newer one).
    void forgetInIni(const QString &key)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_iniHeld.contains(key))
                return;
        }
        if (m_ini->remove(encodeKey(key)))
            syncIni();
        std::lock_guard lock(m_mutex);
        m_iniHeld.remove(key);
    }

    // No large key is empty, so the INI's own job never takes the place of a value's.
    static QString iniSyncKey() { return QString(); }

    void syncIni()
    {
        if (const std::optional<QString> failure = m_ini->write())
            qWarning().noquote() << "Preferences: the small values were not written:" << *failure;
    }

    // From the writer thread to the reporter's (the UI's).
    void report(const QString &key, const QString &failure)
    {
        prefs::WriteReports *reports = m_reports;
        QMetaObject::invokeMethod(
            reports, [reports, key, failure] { Q_EMIT reports->written(key, failure); }, Qt::QueuedConnection);
    }

    // Replaces the file whole or not at all (see atomic_file); the hook, when set, stands in for
    // a disk that refuses the write. `failure` receives the reason a write failed.
    bool writeFile(const QString &key, const QByteArray &bytes, const WriteHook &hook, QString *failure = nullptr)
    {
        const auto failed = [&key, failure](const QString &reason) {
            qWarning().noquote() << "Preferences: the value of" << key << "was not written:" << reason;
            if (failure)
                *failure = reason;
            return false;
        };
        if (!makePrivateDir(m_dir)) {
            qWarning().noquote() << "Preferences: the folder" << m_dir << "cannot be made";
            if (failure)
                *failure = QStringLiteral("the folder %1 cannot be made").arg(QDir::toNativeSeparators(m_dir));
            return false;
        }
        if (hook && !hook(key))
            return failed(QStringLiteral("No space left on device"));
        if (const std::optional<QString> reason = atomic_file::replace(pathFor(key), bytes, ownerOnly))
            return failed(*reason);
        return true;
    }

    const QString m_dir;
    const std::shared_ptr<Values> m_ini;
    prefs::WriteReports *const m_reports; // lives as long as the process
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    QHash<QString, Job> m_queued;
    QStringList m_order;
    std::optional<QString> m_busyKey;
    Job m_busyJob;
    quint64 m_serial = 0;
    WriteHook m_hook;
    QSet<QString> m_iniHeld; // keys whose move out of the INI was asked for and is not done
    bool m_used = false;
    bool m_stop = false;
    std::thread m_thread;
};

// ---- IniPrefs ----

IniPrefs::IniPrefs(const QString &filePath, const QString &dataDir)
{
    preparePrivateFile(filePath);
    m_filePath = filePath;
    m_ini = Values::forFile(filePath);
    const QString dir = dataDir.isEmpty() ? filePath + QStringLiteral(".d") : dataDir;
    m_writer = std::make_shared<Writer>(QDir::cleanPath(QFileInfo(dir).absoluteFilePath()), m_ini);
}

IniPrefs::~IniPrefs()
{
    flushBlocking();
}

bool IniPrefs::isLargeKey(const QString &key)
{
    return key.startsWith(largePrefix);
}

QString IniPrefs::valueFilePath(const QString &key) const
{
    return m_writer->pathFor(key);
}

QString IniPrefs::dataDir() const
{
    return m_writer->dir();
}

void IniPrefs::setWriteHook(WriteHook hook)
{
    m_writer->setHook(std::move(hook));
}

void IniPrefs::moveOutOfIni(const QString &key) const
{
    // On first use, whatever the key, every large value moves: until then each save of a small
    // value would rewrite them with the INI (signed out, no history is read that would move one).
    if (m_writer->claimFirstUse()) {
        for (const QString &stored : m_ini->keys()) {
            const QString large = QUrl::fromPercentEncoding(stored.toLatin1());
            if (isLargeKey(large) && !m_writer->iniHeld(large))
                m_writer->postMove(large, m_ini->value(stored).value_or(QString()));
        }
    }
    if (!isLargeKey(key))
        return;
    const QString iniKey = encodeKey(key);
    if (m_writer->iniHeld(key) || !m_ini->contains(iniKey))
        return;
    // Once per value, on the writer's thread: the INI then holds only small values, and every
    // later save of this one writes its file alone. A move that fails keeps the value in the INI,
    // read from there.
    m_writer->postMove(key, m_ini->value(iniKey).value_or(QString()));
}

std::optional<QString> IniPrefs::getString(const QString &key) const
{
    moveOutOfIni(key);
    if (!isLargeKey(key))
        return m_ini->value(encodeKey(key));
    if (const std::optional<Writer::Job> job = m_writer->pending(key)) {
        switch (job->kind) {
        case Writer::Job::Remove:
            return std::nullopt;
        case Writer::Job::Text:
            return job->text;
        case Writer::Job::Produce: {
            const QString text = QString::fromUtf8(job->produce());
            m_writer->keepText(key, job->serial, text);
            return text;
        }
        case Writer::Job::SyncIni:
            break; // the INI's own job, never a value's
        }
    }
    if (const std::optional<QByteArray> bytes = readValueFile(m_writer->pathFor(key)))
        return QString::fromUtf8(*bytes);
    // A value the move out of the INI could not write stays readable there.
    return m_ini->value(encodeKey(key));
}

std::optional<bool> IniPrefs::getBool(const QString &key) const
{
    return boolFrom(getString(key));
}

void IniPrefs::setString(const QString &key, const QString &value)
{
    moveOutOfIni(key);
    if (!isLargeKey(key)) {
        // Seen at once by every read; the file is rewritten on the writer thread, and a quit
        // waits for it.
        m_ini->set(encodeKey(key), value);
        m_writer->postIniSync();
        return;
    }
    // A copy in the INI went to the writer first (above); the writer drops it once a file holds
    // it or this newer value, so it never comes back over the newer file.
    Writer::Job job;
    job.kind = Writer::Job::Text;
    job.text = value;
    m_writer->post(key, std::move(job));
}

void IniPrefs::setBool(const QString &key, bool value)
{
    setString(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

void IniPrefs::setStringLater(const QString &key, Utf8Producer produce)
{
    moveOutOfIni(key);
    if (!isLargeKey(key)) {
        Prefs::setStringLater(key, std::move(produce));
        return;
    }
    // The INI's copy, as in setString.
    Writer::Job job;
    job.kind = Writer::Job::Produce;
    job.produce = std::move(produce);
    m_writer->post(key, std::move(job));
}

void IniPrefs::remove(const QString &key)
{
    moveOutOfIni(key);
    if (!isLargeKey(key)) {
        m_ini->remove(encodeKey(key));
        m_writer->postIniSync();
        return;
    }
    if (m_ini->remove(encodeKey(key)))
        m_writer->postIniSync(); // an older client's copy in the INI must not come back
    Writer::Job job;
    job.kind = Writer::Job::Remove;
    m_writer->post(key, std::move(job));
}

bool IniPrefs::contains(const QString &key) const
{
    moveOutOfIni(key);
    if (!isLargeKey(key))
        return m_ini->contains(encodeKey(key));
    if (const std::optional<Writer::Job> job = m_writer->pending(key))
        return job->kind != Writer::Job::Remove;
    return QFileInfo::exists(m_writer->pathFor(key)) || m_ini->contains(encodeKey(key));
}

Prefs::Utf8Reader IniPrefs::readerFor(const QString &key) const
{
    moveOutOfIni(key);
    if (!isLargeKey(key))
        return Prefs::readerFor(key);
    if (const std::optional<Writer::Job> job = m_writer->pending(key)) {
        switch (job->kind) {
        case Writer::Job::Remove:
            return [] { return std::optional<QByteArray>(); };
        case Writer::Job::Text:
            return [text = job->text] { return std::optional<QByteArray>(text.toUtf8()); };
        case Writer::Job::Produce:
            return [produce = job->produce] { return std::optional<QByteArray>(produce()); };
        case Writer::Job::SyncIni:
            break; // the INI's own job, never a value's
        }
    }
    if (m_ini->contains(encodeKey(key)))
        return Prefs::readerFor(key); // still in the INI: its move failed
    return [path = m_writer->pathFor(key)] { return readValueFile(path); };
}

QCoro::Task<> IniPrefs::flush()
{
    std::shared_ptr<Writer> writer = m_writer;
    if (writer->isIdle())
        co_return;
    // The wait holds a pool thread, never the writer's own, so it cannot hold up the writes.
    auto waiting = async::runOnWorker([writer] {
        writer->waitIdle();
        return true;
    });
    co_await std::move(waiting);
}

void IniPrefs::flushBlocking()
{
    m_writer->waitIdle();
    // The small values the disk refused last are tried once more (a quit, room again meanwhile).
    if (m_ini->unwritten()) {
        m_writer->postIniSync();
        m_writer->waitIdle();
    }
}

QString IniPrefs::filePath() const
{
    return m_filePath;
}

namespace prefs {

QString defaultFilePath()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
        .filePath(QStringLiteral("Brindlet/brindlet.ini"));
}

QString defaultDataDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath(QStringLiteral("Brindlet/prefs"));
}

WriteReports *writeReports()
{
    // Never deleted: writer threads of any store post to it, up to the very end.
    static WriteReports *const reports = [] {
        auto *made = new WriteReports;
        if (QCoreApplication *app = QCoreApplication::instance())
            made->moveToThread(app->thread());
        return made;
    }();
    return reports;
}

Prefs &store()
{
    auto &s = slot();
    if (!s)
        s = std::make_unique<IniPrefs>(defaultFilePath(), defaultDataDir());
    return *s;
}

void install(std::unique_ptr<Prefs> p)
{
    slot() = std::move(p);
}

void flushBlocking()
{
    if (auto &s = slot())
        s->flushBlocking();
}

} // namespace prefs

#include "moc_prefs.cpp"
