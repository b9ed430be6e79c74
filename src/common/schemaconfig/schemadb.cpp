#include "common/schemaconfig/schemadb.h"

#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "common/platform/textpatch.h"
#include "common/schemaconfig/enginecommon.h"

#include <QAbstractEventDispatcher>
#include <QCryptographicHash>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <utility>

namespace vek::schemaconfig {

namespace {

const char *const Category = "common.db";
const QString ConfigChangedEvent = QStringLiteral("on_config_changed");
constexpr int SetupSchemaVersion = 68;
constexpr qsizetype MaxPendingOwnWrites = 256;

// The MD5 of the text's UTF-8 form, encoded piece by piece rather than as one copy of the whole
// document. A piece never ends between the two halves of a surrogate pair, so the pieces encode to
// exactly the bytes of the whole.
QString md5OfUtf8(const QString &text)
{
    constexpr qsizetype Piece = 16 * 1024;
    QCryptographicHash hash(QCryptographicHash::Md5);
    const QStringView whole(text);
    for (qsizetype at = 0; at < whole.size();) {
        qsizetype length = std::min(Piece, whole.size() - at);
        if (at + length < whole.size() && whole.at(at + length - 1).isHighSurrogate())
            --length;
        hash.addData(whole.mid(at, length).toUtf8());
        at += length;
    }
    return QString::fromLatin1(hash.result().toHex());
}

} // namespace

struct SchemaDB::Anchor
{
    QMutex mutex;
    SchemaDB *storage = nullptr;
};

SchemaDB::SchemaDB(const Clock *clock)
    : DbPrivate(QStringLiteral("setup"), SetupSchemaVersion, clock)
    , m_clock(clock ? clock : Clock::system())
    , m_textPatch(std::make_unique<platform::TextPatch>())
    , m_anchor(std::make_shared<Anchor>())
{
    m_anchor->storage = this;
}

SchemaDB::~SchemaDB()
{
    // Waits for a posted reload that is running, and turns the others into no-ops.
    QMutexLocker locker(&m_anchor->mutex);
    m_anchor->storage = nullptr;
}

void SchemaDB::init(Extension::ExtensionManager *extensionManager)
{
    DbPrivate::init(extensionManager);
    // Booked before the first read, so that a document stored meanwhile is notified and reloaded.
    subscribe(ConfigChangedEvent);

    QMutexLocker locker(&m_reloadMutex);
    const QString text = getLatestConfig();
    if (text.isEmpty())
        emit loadDefaultConfiguration_signal();
    else
        emit loadConfiguration_signal(text);
}

QString SchemaDB::getLatestConfig()
{
    QVariant results;
    QString error;
    if (!invoke(QStringLiteral("setup.getLatestConfig"), QVariantList(), &results, &error)) {
        VEK_LOG_ERROR(4003, Category, "Querying configuration failed", { "error", error });
        return QString();
    }
    const QVariantList rows = results.toList();
    if (rows.isEmpty()) {
        VEK_LOG_INFO(4004, Category, "No configuration from database");
        return QString();
    }
    return rows.first().toList().value(1).toString();
}

void SchemaDB::save(const QString &configuration, bool *ok, bool skipHistory)
{
    // The history row follows the document: a failed write then leaves no row for a change that did not
    // happen. It is computed against the document read before the write, the one being replaced.
    noteWriterThread();
    const QString previous = skipHistory ? QString() : getLatestConfig();
    const bool stored = upsertConfig(configuration);
    if (stored && !skipHistory)
        addHistory(previous, configuration);
    if (ok)
        *ok = stored;
}

bool SchemaDB::addHistory(const QString &previous, const QString &configuration)
{
    if (previous.isEmpty())
        return true;
    const QList<platform::TextPatch::Patch> patches
        = m_textPatch->makePatches(m_textPatch->diff(configuration, previous));
    if (patches.isEmpty())
        return true;

    const QString md5 = md5OfUtf8(previous);
    QString error;
    const QVariantList arguments { platform::TextPatch::toText(patches), md5,
        QVariant::fromValue<qint64>(m_clock->now().toMSecsSinceEpoch()) };
    if (invoke(QStringLiteral("setup.addHistory"), arguments, nullptr, &error))
        return true;
    VEK_LOG_ERROR(4006, Category, "Inserting history failed", { "out_error", error });
    return false;
}

bool SchemaDB::upsertConfig(const QString &configuration)
{
    const quint64 now = quint64(m_clock->now().toMSecsSinceEpoch());
    const quint64 before = m_lastWriteTime.exchange(now);
    {
        QMutexLocker locker(&m_ownWritesMutex);
        m_ownWrites.append(now);
        // Bounded for a database that does not notify.
        while (m_ownWrites.size() > MaxPendingOwnWrites)
            m_ownWrites.removeFirst();
    }
    QString error;
    if (invoke(QStringLiteral("setup.upsertConfig"), QVariantList { configuration, QVariant::fromValue<quint64>(now) },
            nullptr, &error))
        return true;
    {
        QMutexLocker locker(&m_ownWritesMutex);
        m_ownWrites.removeOne(now);
    }
    // Back to what it was, unless a notification has been loaded meanwhile.
    quint64 expected = now;
    m_lastWriteTime.compare_exchange_strong(expected, before);
    VEK_LOG_ERROR(4005, Category, "Inserting configuration failed", { "out_error", error });
    return false;
}

void SchemaDB::noteWriterThread()
{
    QThread *const current = QThread::currentThread();
    {
        QMutexLocker locker(&m_writerMutex);
        if (m_writerThread == current)
            return;
    }
    bool readAgain = false;
    {
        // Waits for a reload being read on the event thread: it is then handed over before this write.
        QMutexLocker reloadLocker(&m_reloadMutex);
        QMutexLocker locker(&m_writerMutex);
        m_writerThread = current;
        readAgain = std::exchange(m_handedOverElsewhere, false);
    }
    if (!readAgain)
        return;
    // A document handed over before this first write may reach the engine after it: read the latest
    // again, behind it.
    runOnWriterThread([](SchemaDB *storage) {
        QMutexLocker locker(&storage->m_reloadMutex);
        const QString text = storage->getLatestConfig();
        if (!text.isEmpty())
            emit storage->loadConfiguration_signal(text);
    });
}

bool SchemaDB::runOnWriterThread(std::function<void(SchemaDB *)> body)
{
    QThread *thread = nullptr;
    {
        QMutexLocker locker(&m_writerMutex);
        thread = m_writerThread;
    }
    // The thread's event dispatcher lives exactly as long as the thread's event loop can run the call.
    QObject *const context = thread ? QAbstractEventDispatcher::instance(thread) : nullptr;
    if (!context)
        return false;
    const std::weak_ptr<Anchor> anchor = m_anchor;
    QMetaObject::invokeMethod(
        context,
        [anchor, body = std::move(body)] {
            const std::shared_ptr<Anchor> alive = anchor.lock();
            if (!alive)
                return;
            QMutexLocker locker(&alive->mutex);
            if (alive->storage)
                body(alive->storage);
        },
        Qt::QueuedConnection);
    return true;
}

void SchemaDB::onExtensionEvent(const QVariantMap *event)
{
    const QString name = event->value(QStringLiteral("event")).toString();
    if (name != ConfigChangedEvent)
        return;
    const QString payload = event->value(QStringLiteral("payload")).toString();
    if (payload.isEmpty()) {
        VEK_LOG_ERROR(4335, Category, "Payload is empty", { "event", name });
        return;
    }
    const QVariantMap payloadMap = jsonToVariantMap(payload);
    const quint64 notified = payloadMap.value(QStringLiteral("last_time")).toULongLong();

    {
        QMutexLocker locker(&m_ownWritesMutex);
        // One of our own writes, the latest or an earlier one.
        if (m_ownWrites.removeOne(notified))
            return;
    }
    if (!runOnWriterThread([notified, payloadMap](SchemaDB *storage) { storage->reload(notified, payloadMap); }))
        reload(notified, payloadMap);
}

void SchemaDB::reload(quint64 notified, const QVariantMap &payloadMap)
{
    QMutexLocker locker(&m_reloadMutex);
    // A change already loaded.
    if (notified == m_lastWriteTime.load())
        return;
    const QString text = getLatestConfig();
    if (text.isEmpty()) {
        VEK_LOG_ERROR(4336, Category, "New config is empty", { "event", ConfigChangedEvent });
        return;
    }
    {
        QMutexLocker writerLocker(&m_writerMutex);
        if (QThread::currentThread() != m_writerThread)
            m_handedOverElsewhere = true;
    }
    emit loadConfiguration_signal(text);
    m_lastWriteTime.store(notified);
    VEK_LOG_INFO(4337, Category, "SchemaDB notification", { "payloadMap", debugText(payloadMap) });
}

} // namespace vek::schemaconfig
