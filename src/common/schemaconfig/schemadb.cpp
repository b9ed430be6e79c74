#include "common/schemaconfig/schemadb.h"

#include "common/base/commonfunctions.h"
#include "common/log/log.h"
#include "common/platform/textpatch.h"
#include "common/schemaconfig/enginecommon.h"
#include "common/schemaconfig/textchanges.h"
#include "common/schemaconfig/textdigest.h"

#include <QAbstractEventDispatcher>
#include <QMutexLocker>
#include <QThread>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace vek::schemaconfig {

namespace {

const char *const Category = "common.db";
const QString ConfigChangedEvent = QStringLiteral("on_config_changed");
constexpr int SetupSchemaVersion = 68;
constexpr qsizetype MaxPendingOwnWrites = 256;

constexpr qsizetype CompareBlock = 4096;

// Units at the start that the two texts share; whole blocks are compared at memory speed first.
qsizetype commonPrefix(QStringView a, QStringView b)
{
    const qsizetype size = std::min(a.size(), b.size());
    qsizetype at = 0;
    if (a.data() == b.data())
        return size;
    while (at + CompareBlock <= size && std::memcmp(a.data() + at, b.data() + at, CompareBlock * sizeof(QChar)) == 0)
        at += CompareBlock;
    while (at < size && a[at] == b[at])
        ++at;
    return at;
}

// Units at the end that the two texts share, at most limit.
qsizetype commonSuffix(QStringView a, QStringView b, qsizetype limit)
{
    const QChar *endA = a.data() + a.size();
    const QChar *endB = b.data() + b.size();
    qsizetype length = 0;
    while (length + CompareBlock <= limit
        && std::memcmp(endA - length - CompareBlock, endB - length - CompareBlock, CompareBlock * sizeof(QChar)) == 0)
        length += CompareBlock;
    while (length < limit && endA[-length - 1] == endB[-length - 1])
        ++length;
    return length;
}

// Units at the start that the two texts share, from the writer's note when it has one.
qsizetype commonStart(const QString &before, const QString &after)
{
    qsizetype start = 0;
    qsizetype end = 0;
    return TextChanges::find(before, after, &start, &end) ? start : commonPrefix(before, after);
}

// The patches of the two whole texts, computed over the span between their common start and end with
// some unchanged text around it: the diff finds the same common ends itself, and the hunks take only a
// few units of them as context. *common is the length of the common start (text1 is the new text).
QList<platform::TextPatch::Patch> patchesBetween(
    const platform::TextPatch &textPatch, const QString &text1, const QString &text2, qsizetype *common)
{
    constexpr qsizetype Margin = 64; // well above the hunks' context
    const qsizetype size1 = text1.size();
    const qsizetype size2 = text2.size();
    qsizetype prefix = 0;
    qsizetype suffix = 0;
    // The engine that wrote the new text over the replaced one knows where they differ.
    if (!TextChanges::find(text2, text1, &prefix, &suffix)) {
        prefix = commonPrefix(text1, text2);
        suffix = commonSuffix(text1, text2, std::min(size1, size2) - prefix);
    }
    *common = prefix;
    if (prefix == size1 && size1 == size2)
        return {};
    const qsizetype head = std::max<qsizetype>(0, prefix - Margin);
    const qsizetype tail = std::max<qsizetype>(0, suffix - Margin);
    QList<platform::TextPatch::Patch> patches = textPatch.makePatches(
        textPatch.diff(text1.mid(head, size1 - head - tail), text2.mid(head, size2 - head - tail)));
    for (platform::TextPatch::Patch &patch : patches) {
        patch.start1 += head;
        patch.start2 += head;
    }
    return patches;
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
    if (!noteWriterThread()) {
        VEK_LOG_ERROR(4007, Category, "Configuration not stored, the document in force is being read again");
        if (ok)
            *ok = false;
        return;
    }
    // The history row follows the document: a failed write then leaves no row for a change that did not
    // happen. It is computed against the document read before the write, the one being replaced.
    const QString previous = skipHistory ? QString() : getLatestConfig();
    const bool stored = upsertConfig(configuration);
    if (stored) {
        // Started before the history row is made, so that the next change finds more of it done.
        const PendingDigest before = digestLater(configuration);
        if (!skipHistory)
            addHistory(previous, configuration, before);
    }
    if (ok)
        *ok = stored;
}

bool SchemaDB::addHistory(const QString &previous, const QString &configuration)
{
    PendingDigest stored;
    {
        QMutexLocker locker(&m_digestMutex);
        stored = m_storedDigest;
    }
    return addHistory(previous, configuration, stored);
}

bool SchemaDB::addHistory(const QString &previous, const QString &configuration, const PendingDigest &stored)
{
    if (previous.isEmpty())
        return true;
    qsizetype common = 0;
    const QList<platform::TextPatch::Patch> patches = patchesBetween(*m_textPatch, configuration, previous, &common);
    if (patches.isEmpty())
        return true;

    const QString md5 = digestOf(previous, stored)->hex();
    QString error;
    const QVariantList arguments { platform::TextPatch::toText(patches), md5,
        QVariant::fromValue<qint64>(m_clock->now().toMSecsSinceEpoch()) };
    if (invoke(QStringLiteral("setup.addHistory"), arguments, nullptr, &error))
        return true;
    VEK_LOG_ERROR(4006, Category, "Inserting history failed", { "out_error", error });
    return false;
}

std::shared_ptr<const TextDigest> SchemaDB::digestOf(const QString &text, const PendingDigest &stored)
{
    if (stored.valid()) {
        try {
            std::shared_ptr<const TextDigest> digest = stored.get();
            if (digest->text().isSharedWith(text) || digest->text() == text)
                return digest;
        } catch (const std::exception &) {
            // Computed again below.
        }
    }
    return TextDigest::of(text);
}

SchemaDB::PendingDigest SchemaDB::digestLater(const QString &text)
{
    // Under the lock, so that each digest follows the one before it.
    QMutexLocker locker(&m_digestMutex);
    PendingDigest before = m_storedDigest;
    try {
        m_storedDigest = std::async(std::launch::async, [text, before]() mutable {
            // Let go once read: the state of this task outlives the call and would keep every digest before.
            const PendingDigest pending = std::move(before);
            std::shared_ptr<const TextDigest> from;
            if (pending.valid()) {
                try {
                    from = pending.get();
                } catch (const std::exception &) {
                    // Hashed from the start.
                }
            }
            return TextDigest::of(text, from.get(), from ? commonStart(from->text(), text) : 0);
        }).share();
    } catch (const std::system_error &) {
        // No thread to spare: the next history row computes it.
        m_storedDigest = PendingDigest();
    }
    return before;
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

bool SchemaDB::noteWriterThread()
{
    QThread *const current = QThread::currentThread();
    {
        QMutexLocker locker(&m_writerMutex);
        if (m_writerThread == current)
            return !m_readAgainPending;
    }
    bool readAgain = false;
    bool pending = false;
    {
        // Waits for a reload being read on the event thread: it is then handed over before this write.
        QMutexLocker reloadLocker(&m_reloadMutex);
        QMutexLocker locker(&m_writerMutex);
        m_writerThread = current;
        readAgain = std::exchange(m_handedOverElsewhere, false);
        pending = m_readAgainPending;
        if (readAgain)
            m_readAgainPending = true;
    }
    if (!readAgain)
        return !pending;
    // A document handed over before this first write may reach the engine after it: read the latest
    // again, behind it.
    const bool posted = runOnWriterThread([](SchemaDB *storage) {
        QMutexLocker locker(&storage->m_reloadMutex);
        {
            // Before the load: a write-back of the load itself rests on the latest document.
            QMutexLocker writerLocker(&storage->m_writerMutex);
            storage->m_readAgainPending = false;
        }
        const QString text = storage->getLatestConfig();
        if (!text.isEmpty())
            emit storage->loadConfiguration_signal(text);
    });
    if (!posted) {
        QMutexLocker locker(&m_writerMutex);
        m_readAgainPending = false;
    }
    return !pending;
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
