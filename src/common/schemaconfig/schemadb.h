#pragma once

#include "common/base/clock.h"
#include "common/base/dbprivate.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

namespace vek::platform {
class TextPatch;
}

namespace vek::schemaconfig {

class TextDigest;

// Keeps the policy document in the database ("setup" commands): hands the latest stored document to
// the engine at start, stores every new document with a history row from which the replaced one can
// be rebuilt, and reloads when another server instance has stored a document.
//
// The host connects loadConfiguration_signal and loadDefaultConfiguration_signal to the engine's load
// slots, and the engine's newConfiguration_signal to save() so that save() has run when the emission
// returns, all before init().
class SchemaDB : public QObject, public sql::DbPrivate
{
    Q_OBJECT

public:
    explicit SchemaDB(const Clock *clock = Clock::system());
    ~SchemaDB() override;

    // Checks the schema version, subscribes to "on_config_changed", then hands the latest document (or
    // the request to load the default one) to the engine. Throws what the base start-up throws.
    void init(Extension::ExtensionManager *extensionManager) override;

    // The latest stored document; empty when there is none or the query failed.
    QString getLatestConfig();

    // Stores a new document; *ok tells whether it was stored. Unless skipHistory, a history row that
    // turns the new document back into the replaced one follows the document.
    void save(const QString &configuration, bool *ok, bool skipHistory);

    // The two steps of save(): the history row of a change from previous to configuration (none when
    // there is no previous document or nothing changed), and the document itself.
    bool addHistory(const QString &previous, const QString &configuration);
    bool upsertConfig(const QString &configuration);

Q_SIGNALS:
    void loadDefaultConfiguration_signal();
    void loadConfiguration_signal(QString newConfiguration);

protected:
    void onExtensionEvent(const QVariantMap *event) override;

private:
    Q_DISABLE_COPY(SchemaDB)

    struct Anchor;

    using PendingDigest = std::shared_future<std::shared_ptr<const TextDigest>>;

    // addHistory with the digest of the document we stored last, being computed or done.
    bool addHistory(const QString &previous, const QString &configuration, const PendingDigest &stored);
    // The MD5 digest of text: the stored one when text is that document.
    static std::shared_ptr<const TextDigest> digestOf(const QString &text, const PendingDigest &stored);
    // Starts the digest of a document just stored on a thread of its own, for the history row of the
    // change that replaces it; it resumes from the digest of the document stored before, which it
    // returns.
    PendingDigest digestLater(const QString &text);
    // Reads the latest document and hands it to the engine, unless the notified change is loaded already.
    void reload(quint64 notified, const QVariantMap &payloadMap);
    // Runs body on the thread of our own writes; false while that thread is not known yet.
    bool runOnWriterThread(std::function<void(SchemaDB *)> body);
    // Called before each own write, on the writing thread; false when the write must not go on (see
    // m_readAgainPending).
    bool noteWriterThread();

    const Clock *const m_clock;
    std::unique_ptr<platform::TextPatch> m_textPatch;
    // Time argument of our last stored document, or "last_time" of the last notification loaded. Set
    // before the write, so that the write's own notification is recognised however early it comes.
    std::atomic<quint64> m_lastWriteTime { 0 };
    // Keeps each read of the latest document together with its load signal, so that loads reach the
    // engine in the order the documents were read. Recursive: a load emitted on the engine's thread runs
    // the engine's write-back, and so save(), inside it.
    QRecursiveMutex m_reloadMutex;
    // Time arguments of our recent writes whose notification has not come yet. A notification of an
    // earlier write of ours can arrive after a later one; reloading then would put an older document
    // in force than the one stored.
    QMutex m_ownWritesMutex;
    QList<quint64> m_ownWrites;
    // A document read on the event thread and handed over queued reaches the engine after whatever the
    // engine is doing: if that is an own write, the engine would fall back to the older document and the
    // next change would overwrite ours. So once the thread of our writes (the engine's) is known, a
    // notification is read and loaded there, between two operations. Taken after m_reloadMutex when both
    // are needed.
    QMutex m_writerMutex;
    QPointer<QThread> m_writerThread;
    // A document read on the event thread was handed over before the writer thread was known.
    bool m_handedOverElsewhere = false;
    // From the first write after such a hand-over until the document is read again behind it. A handed-over
    // document may be put in force after that write, and a request queued meanwhile would then change
    // the other document and store it over ours: every document in force counts as stale until the
    // re-read, and writes are refused.
    bool m_readAgainPending = false;
    // Lets calls posted to the writer thread find out whether this object still exists.
    std::shared_ptr<Anchor> m_anchor;
    // The digest of the document we stored last, being computed or done. Declared last: its destruction
    // waits for the computation.
    QMutex m_digestMutex;
    PendingDigest m_storedDigest;
};

} // namespace vek::schemaconfig
