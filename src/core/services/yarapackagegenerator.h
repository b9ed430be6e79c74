#pragma once

#include "common/base/clock.h"
#include "common/base/httpdownloader.h"
#include "core/services/yararulesfeature.h"

#include <QDir>
#include <QReadWriteLock>
#include <QString>

#include <atomic>
#include <memory>

class QFile;
class QuaZip;

namespace vek {
class ServiceRegistry;
}

namespace vek::core {

struct GenerationContext;

// What one HTTP rule source may take. The defaults leave the largest rule collections room many times over
// (entries are streamed to disk, not held), and keep a server that answers too much, or never ends, from
// filling the disk or holding the generator.
struct YaraSourceLimits
{
    qint64 maxDownloadBytes = qint64(256) * 1024 * 1024;
    qint32 downloadTimeLimitMs = 10 * 60 * 1000;
    // Files in the archive; folder entries are not counted.
    int maxArchiveEntries = 200000;
    // Bytes all the archive's entries inflate to, in each of the two passes over them (the hash, then the
    // copy). The copy's bound is what the source writes to disk beside its download.
    qint64 maxInflatedBytes = qint64(512) * 1024 * 1024;
};

// Builds the YARA rule package on request: copies every enabled rule source (a local folder tree, or a ZIP
// archive fetched over HTTP) into a temporary folder, each file under the SHA-256 of its content, writes an
// unsigned descriptor and hands the folder to the core's package pool. Problems are stored per source and
// for the whole package through YaraRulesFeature.
//
// The host wires it before starting its thread: generatePackage_signal and processNextSource_signal to
// their slots with queued connections, downloadDone_signal to httpSourceFetched_slot.
class YaraPackageGenerator : public HttpDownloader
{
    Q_OBJECT

public:
    YaraPackageGenerator(const QString &baseUrl, const QDir &workDir, ServiceRegistry *registry,
        const Clock *clock = Clock::system(), const YaraSourceLimits &limits = YaraSourceLimits());
    ~YaraPackageGenerator() override;

    // Looks the rule sources up in the registry.
    void init();

    // "yara_5_" and the operating system's name in lower case.
    static QString engineId();

    bool writeDescriptor(const QString &folder);
    void addSourceIssue(const QString &severity, const QString &message);
    void addPackageIssue(const QString &severity, const QString &message);

signals:
    void generatePackage_signal();
    void processNextSource_signal();

public slots:
    void generatePackage_slot();
    void httpSourceFetched_slot(vek::DownloadResource *resource);
    void processNextSource_slot();

protected:
    void processLocalSource(YaraSourceRecord source);
    void processHttpSource(YaraSourceRecord source);
    // Copies one local file, open on the descriptor it was hashed from, into the package folder; path names it.
    virtual bool copyFile(QFile &source, const QString &path, const QString &destination);
    // The SHA-256 of one local file, open at its start; throws vek::Exception when it cannot be read.
    virtual QString hashLocalFile(QFile &file, const QString &path);

private:
    struct LocalRoot;
    struct ArchivePass;

    // Walks the folder open on folderFd, which lies at relative ("" or ending in "/") in the local source.
    void copyLocalFolder(const LocalRoot &root, int folderFd, const QString &relative);
    // Hashes and copies the file open on fd (or -1); false when the copy failed, which ends the folder.
    bool copyLocalFile(GenerationContext &context, int fd, const QString &path, const QString &relative);
    // One step of a generation under the read lock; true when the generation has ended.
    bool advance();
    void extractArchive(GenerationContext &context);
    // Hashes and copies one entry; throws vek::Exception when it fails, a kind of its own when the source's
    // archive inflates past its bound.
    void extractEntry(GenerationContext &context, QuaZip &zip, const QString &name, ArchivePass &pass);
    // Reads the written descriptor back; false, with a package issue, when its file list is not the package's.
    bool descriptorMatches(GenerationContext &context);
    void handOver(const QString &folder);
    QString entryName(const GenerationContext &context, const QString &name) const;
    void appendIssue(QVariantList GenerationContext::*list, const QString &severity, const QString &message);

    const QDir m_workDir;
    ServiceRegistry *const m_registry;
    // Set by init() on the starting thread, read by the generator's thread.
    std::atomic<YaraRulesFeature *> m_rulesFeature { nullptr };
    std::unique_ptr<GenerationContext> m_context;
    // Recursive: the issue functions, the folder copy and the download start take it for reading inside a
    // step that already holds it. Taken by the generator's thread only.
    QReadWriteLock m_lock { QReadWriteLock::Recursive };
    const Clock *const m_clock;
    const YaraSourceLimits m_limits;
};

} // namespace vek::core
