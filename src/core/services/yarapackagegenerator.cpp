#include "core/services/yarapackagegenerator.h"

#include "common/base/commonfunctions.h"
#include "common/base/copyfile.h"
#include "common/base/exception.h"
#include "common/base/logurl.h"
#include "common/base/sanitizerannotations.h"
#include "common/base/serviceregistry.h"
#include "common/log/log.h"
#include "common/update/fileinfo.h"
#include "common/update/packagedescriptor.h"
#include "common/update/ziparchive.h"
#include "core/engine/updatepool.h"

#include <QFile>
#include <QFileInfo>
#include <QReadLocker>
#include <QSet>
#include <QTemporaryDir>
#include <QWriteLocker>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek::core {

namespace {

const char *const Category = "core.yaragenerator";
const QString Enabled = QStringLiteral("enabled");
const QString Warning = QStringLiteral("warning");
const QString Error = QStringLiteral("error");
const QString DescriptorFileName = QStringLiteral("packagedescriptor.yml");
constexpr qint64 CopyChunkSize = 64 * 1024;
// An entry of a local source is opened where its folder's listing found it, following no link put in its
// place since, and a FIFO put there is not waited for.
constexpr int FileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int FolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A YAML double-quoted scalar: entry names come from archives and file systems, and one written plainly
// could end its line and add keys of its own, or end the document.
QString yamlQuoted(const QString &text)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\') {
            quoted += QLatin1Char('\\');
            quoted += c;
        } else if (u < 0x20 || u == 0x7f || (u >= 0x80 && u <= 0x9f) || u == 0x2028 || u == 0x2029 || u == 0xfeff) {
            // Control characters and the characters YAML reads as line breaks or byte-order marks.
            quoted += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        } else {
            quoted += c;
        }
    }
    quoted += QLatin1Char('"');
    return quoted;
}

// Folders are compared by canonical path, so a root of "/" holds everything.
bool isWithin(const QString &path, const QString &folder)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    return path == folder || path.startsWith(prefix);
}

// Why a link in a local source is left out, or null when it is a file of the source under another name. Its
// target would otherwise be read with the server's rights and exported with the package.
const char *linkSkipReason(const QFileInfo &link, const QString &rootCanonical)
{
    const QString target = link.canonicalFilePath();
    if (target.isEmpty())
        return "target missing";
    if (!isWithin(target, rootCanonical))
        return "target outside the source";
    if (link.isDir())
        return "link to a folder";
    if (!link.isFile())
        return "target not a regular file";
    return nullptr;
}

void logSkippedLink(const QString &path, const char *reason)
{
    VEK_LOG_WARNING(
        3271, Category, "Link in local source skipped", { "file", path }, { "reason", QString::fromLatin1(reason) });
}

using Folder = std::unique_ptr<DIR, int (*)(DIR *)>;

Folder openFolder(int parentFd, const char *name)
{
    const int fd = ::openat(parentFd, name, FolderFlags);
    DIR *const folder = fd < 0 ? nullptr : ::fdopendir(fd);
    if (fd >= 0 && !folder)
        ::close(fd);
    return Folder(folder, ::closedir);
}

struct ListedEntry
{
    QByteArray name;
    unsigned char type; // DT_REG, DT_LNK or DT_DIR
};

// The regular files, links and folders in a folder by name, so that every walk takes them in one order.
// Hidden entries are no rules: a checkout's ".git" (a remote's address may carry credentials), editor swap
// files and other dot files stay out at every level.
QList<ListedEntry> listFolder(int folderFd)
{
    QList<ListedEntry> entries;
    const Folder folder = openFolder(folderFd, ".");
    if (!folder)
        return entries;
    while (const dirent *entry = ::readdir(folder.get())) {
        unsigned char type = entry->d_type;
        struct stat status;
        if (type == DT_UNKNOWN && ::fstatat(folderFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            type = IFTODT(status.st_mode);
        const QByteArray name(entry->d_name);
        if ((type == DT_REG || type == DT_LNK || type == DT_DIR) && !name.startsWith('.'))
            entries.append({ name, type });
    }
    std::sort(
        entries.begin(), entries.end(), [](const ListedEntry &a, const ListedEntry &b) { return a.name < b.name; });
    return entries;
}

// Opens a file by its path below the source's folder one name at a time, following no link: a link checked
// to lead there may have had a folder on the way swapped for a link since.
int openBeneath(int rootFd, const QString &relative)
{
    const QByteArrayList names = QFile::encodeName(relative).split('/');
    // Only downwards: ".." would leave the folder whatever the links say.
    if (std::any_of(names.cbegin(), names.cend(), [](const QByteArray &n) { return n.isEmpty() || n == ".."; }))
        return -1;
    int fd = rootFd;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const int next = ::openat(fd, names.at(i).constData(), i + 1 < names.size() ? FolderFlags : FileFlags);
        if (fd != rootFd)
            ::close(fd);
        fd = next;
        if (fd < 0)
            return -1;
    }
    return fd;
}

// Thrown when the entries of a source's archive inflate past their bound: the source fails as a whole.
class InflatedPastBound : public Exception
{
public:
    InflatedPastBound()
        : Exception(QStringLiteral("archive inflates past its bound"))
    {
    }
};

// An archive entry read against the bytes one pass over a source's entries may still inflate; a read past
// them fails, and so does every read after it. Opening and closing it opens and closes the entry. Counted as
// read, not as stated: an entry's stated size is the archive's word.
class BoundedEntry : public QIODevice
{
public:
    BoundedEntry(QIODevice &entry, qint64 &budget)
        : m_entry(entry)
        , m_budget(budget)
    {
    }
    ~BoundedEntry() override
    {
        if (isOpen())
            close();
    }

    bool open(OpenMode mode) override { return m_entry.open(mode) && QIODevice::open(mode | Unbuffered); }
    void close() override
    {
        QIODevice::close();
        m_entry.close();
    }
    bool isSequential() const override { return true; }
    bool atEnd() const override { return m_passed || m_entry.atEnd(); }

    void checkBound() const
    {
        if (m_passed)
            throw InflatedPastBound();
    }

protected:
    qint64 readData(char *data, qint64 size) override
    {
        if (m_passed)
            return -1;
        const qint64 read = m_entry.read(data, size);
        if (read > m_budget) {
            m_passed = true;
            return -1;
        }
        if (read > 0)
            m_budget -= read;
        return read;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QIODevice &m_entry;
    qint64 &m_budget;
    bool m_passed = false;
};

// An archive marks a folder by a name that ends in "/": it holds no rules and is not copied.
bool isFolderEntry(const QString &name)
{
    return name.endsWith(QLatin1Char('/'));
}

QString sourceField(const YaraSourceRecord &source)
{
    // Local sources are paths; any other may be a URL with credentials.
    return source.type == QLatin1String("local") ? source.source : logUrl(QUrl(source.source, QUrl::TolerantMode));
}

} // namespace

// The state of one generation. Its folder is removed with everything in it when the context goes.
struct GenerationContext
{
    explicit GenerationContext(const QDir &workDir)
        : tempDir(workDir.absoluteFilePath(QStringLiteral("yara_XXXXXX")))
    {
        if (tempDir.isValid()) {
            downloadFile = tempDir.path() + QDir::separator() + QStringLiteral("httpsource_downloaded");
            entryFile = tempDir.path() + QDir::separator() + QStringLiteral("httpsource_entry");
        }
    }

    QTemporaryDir tempDir;
    QString downloadFile; // the target of every HTTP download; empty without a folder
    QString entryFile; // where an archive entry is copied before it takes its name
    QList<YaraSourceRecord> sources; // not yet processed
    QString currentSource;
    QVariantList sourceIssues;
    QVariantList packageIssues;
    update::FileInfos files;
    // Devices and inodes of the folders of the current local source already walked: a folder met twice (a
    // mount inside the tree) is walked once.
    QSet<std::pair<dev_t, ino_t>> visitedFolders;
};

// One pass over the entries of an HTTP source's archive: the bytes its hash pass and its copy pass may still
// inflate, and the package files it has created.
struct YaraPackageGenerator::ArchivePass
{
    qint64 hashable;
    qint64 copyable;
    QStringList created;
};

// The local source being walked: its path as given and canonical, and its folder open on fd.
struct YaraPackageGenerator::LocalRoot
{
    QString path;
    QString canonical;
    int fd;
};

YaraPackageGenerator::YaraPackageGenerator(const QString &baseUrl, const QDir &workDir, ServiceRegistry *registry,
    const Clock *clock, const YaraSourceLimits &limits)
    : HttpDownloader(baseUrl)
    , m_workDir(workDir)
    , m_registry(registry)
    , m_clock(clock)
    , m_limits(limits)
{
}

YaraPackageGenerator::~YaraPackageGenerator() = default;

void YaraPackageGenerator::init()
{
    m_rulesFeature = m_registry ? m_registry->get<YaraRulesFeature>() : nullptr;
}

QString YaraPackageGenerator::engineId()
{
    return QStringLiteral("yara_5_") + osName().toLower();
}

void YaraPackageGenerator::generatePackage_slot()
{
    {
        QReadLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        if (m_context) {
            VEK_LOG_WARNING(3260, Category, "Can not start generating package. The process is already running.");
            return;
        }
    }
    YaraRulesFeature *const rulesFeature = m_rulesFeature.load();
    if (!rulesFeature) {
        VEK_LOG_WARNING(3258, Category, "Can not generate package. The rule sources are not available.");
        return;
    }
    bool folderCreated = false;
    {
        QWriteLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        m_context = std::make_unique<GenerationContext>(m_workDir);
        folderCreated = m_context->tempDir.isValid();
    }
    if (!folderCreated) {
        addPackageIssue(Error, QStringLiteral("Can not create package folder in: %1").arg(m_workDir.absolutePath()));
    }
    rulesFeature->resetIssues();
    if (folderCreated) {
        const QList<YaraSourceRecord> sources = rulesFeature->getSources();
        QReadLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        m_context->sources = sources;
    }
    processNextSource_slot();
}

void YaraPackageGenerator::processNextSource_slot()
{
    bool ended = false;
    {
        QReadLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        if (!m_context) {
            VEK_LOG_WARNING(3261, Category, "Can not continue generating package. The process does not exists.");
            return;
        }
        ended = advance();
    }
    if (ended) {
        QWriteLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        m_context.reset();
    }
}

bool YaraPackageGenerator::advance()
{
    GenerationContext &context = *m_context;
    YaraRulesFeature *const rulesFeature = m_rulesFeature.load();
    if (!context.currentSource.isEmpty() && !context.sourceIssues.isEmpty())
        rulesFeature->setIssues({ context.currentSource, {}, {}, 0 }, context.sourceIssues);
    context.sourceIssues.clear();

    if (!context.packageIssues.isEmpty()) {
        rulesFeature->setIssues(YaraSourceRecord(), context.packageIssues);
        return true;
    }
    if (context.sources.isEmpty()) {
        const QString folder = context.tempDir.path();
        if (writeDescriptor(folder) && descriptorMatches(context))
            handOver(folder);
        return true;
    }

    const YaraSourceRecord source = context.sources.takeFirst();
    context.currentSource = source.source;
    if (source.type == QLatin1String("local")) {
        VEK_LOG_DEBUG(3262, Category, "Process local source:", { "source.source", sourceField(source) });
        processLocalSource(source);
    } else if (source.type == QLatin1String("http")) {
        VEK_LOG_DEBUG(3263, Category, "Process http source:", { "source.source", sourceField(source) });
        processHttpSource(source);
    } else {
        VEK_LOG_WARNING(3264, Category, "Unknown source type", { "source.source", sourceField(source) });
        emit processNextSource_signal();
    }
    return false;
}

void YaraPackageGenerator::processLocalSource(YaraSourceRecord source)
{
    if (source.status != Enabled) {
        VEK_LOG_DEBUG(3265, Category, "Skip disabled local source:", { "source", source.source });
        emit processNextSource_signal();
        return;
    }
    m_rulesFeature.load()->updateTime(source.source);
    const QFileInfo info(source.source);
    if (!info.exists()) {
        addSourceIssue(Warning, QStringLiteral("The given local source does not exists."));
    } else if (!info.isDir()) {
        addSourceIssue(Warning, QStringLiteral("The given local source is not a folder."));
    } else {
        {
            QReadLocker locker(&m_lock);
            const SanitizerLockScope scope(&m_lock);
            if (m_context)
                m_context->visitedFolders.clear();
        }
        const QString canonical = info.canonicalFilePath();
        const Folder folder = openFolder(AT_FDCWD, QFile::encodeName(canonical).constData());
        if (folder) {
            const int fd = ::dirfd(folder.get());
            copyLocalFolder({ QDir::cleanPath(info.absoluteFilePath()), canonical, fd }, fd, QString());
        }
    }
    emit processNextSource_signal();
}

void YaraPackageGenerator::copyLocalFolder(const LocalRoot &root, int folderFd, const QString &relative)
{
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    if (!m_context)
        return;
    GenerationContext &context = *m_context;
    struct stat status;
    if (::fstat(folderFd, &status) != 0 || context.visitedFolders.contains({ status.st_dev, status.st_ino }))
        return;
    context.visitedFolders.insert({ status.st_dev, status.st_ino });

    const QList<ListedEntry> entries = listFolder(folderFd);
    const QString folderPath = root.path + QLatin1Char('/') + relative;
    for (const ListedEntry &entry : entries) {
        if (entry.type == DT_DIR)
            continue;
        const QString name = QFile::decodeName(entry.name);
        const QString path = folderPath + name;
        int fd = -1;
        if (entry.type == DT_LNK) {
            const QFileInfo link(path);
            if (const char *reason = linkSkipReason(link, root.canonical)) {
                logSkippedLink(path, reason);
                continue;
            }
            fd = openBeneath(root.fd, QDir(root.canonical).relativeFilePath(link.canonicalFilePath()));
        } else {
            fd = ::openat(folderFd, entry.name.constData(), FileFlags);
        }
        if (!copyLocalFile(context, fd, path, relative + name))
            return;
    }

    // A folder is walked where it lies: one reached through a link could be anywhere.
    for (const ListedEntry &entry : entries) {
        if (entry.type != DT_DIR)
            continue;
        const QString name = QFile::decodeName(entry.name);
        const QString path = folderPath + name;
        if (const Folder folder = openFolder(folderFd, entry.name.constData())) {
            copyLocalFolder(root, ::dirfd(folder.get()), relative + name + QLatin1Char('/'));
        } else if (const QFileInfo link(path); link.isSymLink()) {
            // Swapped for a link since the listing.
            const char *reason = linkSkipReason(link, root.canonical);
            logSkippedLink(path, reason ? reason : "link in place of a folder");
        }
    }
}

bool YaraPackageGenerator::copyLocalFile(
    GenerationContext &context, int fd, const QString &path, const QString &relative)
{
    const auto unreadable = [&] {
        addSourceIssue(Warning, QStringLiteral("Can not hash local file: %1").arg(QFileInfo(path).fileName()));
        return true;
    };
    // Only a regular file is read: a FIFO or device put in its place is not.
    QFile file;
    struct stat status = {};
    const bool regular = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (fd >= 0 && (!regular || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)))
        ::close(fd);
    if (!file.isOpen())
        return unreadable();
    QString hash;
    try {
        hash = hashLocalFile(file, path);
    } catch (const Exception &) {
        return unreadable();
    }
    const QString destination = context.tempDir.path() + QDir::separator() + hash;
    // The same content is already in the package under the name it was first met with.
    if (QFileInfo::exists(destination))
        return true;
    if (!copyFile(file, path, destination)) {
        addPackageIssue(Error, QStringLiteral("Can not copy file: %1").arg(path));
        return false;
    }
    context.files.append({ entryName(context, relative), hash, QString(), qint64(status.st_size), QString() });
    return true;
}

bool YaraPackageGenerator::copyFile(QFile &source, const QString &, const QString &destination)
{
    // From the descriptor that was hashed: the name may lead to another file by now.
    return source.seek(0) && copyOpenFile(source.handle(), destination);
}

QString YaraPackageGenerator::hashLocalFile(QFile &file, const QString &path)
{
    return hashOpenDevice(&file, path, QCryptographicHash::Sha256);
}

void YaraPackageGenerator::processHttpSource(YaraSourceRecord source)
{
    if (source.status != Enabled) {
        VEK_LOG_DEBUG(3266, Category, "Skip disabled http source:", { "source.source", sourceField(source) });
        emit processNextSource_signal();
        return;
    }
    m_rulesFeature.load()->updateTime(source.source);
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    if (!m_context)
        return;
    // The file passes to the download's resource, which httpSourceFetched_slot receives and releases.
    auto file = std::make_unique<QFile>(m_context->downloadFile);
    file->open(QIODevice::WriteOnly);
    DownloadOptions options;
    options.maxSize = m_limits.maxDownloadBytes;
    options.timeLimit = m_limits.downloadTimeLimitMs;
    // Refused only by a downloader that has stopped: the generation ends with the thread.
    if (downloadAsync(QUrl(source.source, QUrl::TolerantMode), file.get(), options))
        file.release();
}

void YaraPackageGenerator::httpSourceFetched_slot(DownloadResource *resource)
{
    bool failed = true;
    {
        // Releasing the resource closes the downloaded file before it is read.
        const std::unique_ptr<DownloadResource> owned(resource);
        if (owned)
            failed = owned->failed;
    }
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    if (!m_context)
        return;
    GenerationContext &context = *m_context;
    if (failed)
        addSourceIssue(Warning, QStringLiteral("Could not fetch source."));
    else
        extractArchive(context);
    QFile::remove(context.downloadFile);
    emit processNextSource_signal();
}

void YaraPackageGenerator::extractArchive(GenerationContext &context)
{
    QuaZip zip(context.downloadFile);
    const update::ZipOpenResult opened = update::openZipForReading(zip, context.downloadFile);
    if (opened == update::ZipOpenResult::Empty)
        return;
    if (opened != update::ZipOpenResult::Opened) {
        VEK_LOG_WARNING(3268, Category, "Error opening http source file: not an archive");
        addSourceIssue(Warning, QStringLiteral("The given network source is not a ZIP format archive."));
        return;
    }
    ArchivePass pass { m_limits.maxInflatedBytes, m_limits.maxInflatedBytes, {} };
    const qsizetype filesBefore = context.files.size();
    int files = 0;
    bool refused = false;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        // Counted as met: the count the archive states is its word. Folders are left out: they add no file.
        if (!isFolderEntry(name) && ++files > m_limits.maxArchiveEntries) {
            VEK_LOG_WARNING(5461, Category, "Archive of http source has too many entries",
                { "maxEntries", QString::number(m_limits.maxArchiveEntries) });
            refused = true;
            break;
        }
        try {
            extractEntry(context, zip, name, pass);
        } catch (const InflatedPastBound &) {
            VEK_LOG_WARNING(5462, Category, "Archive of http source inflates past its bound", { "file", name },
                { "maxBytes", QString::number(m_limits.maxInflatedBytes) });
            refused = true;
            break;
        } catch (const Exception &e) {
            VEK_LOG_WARNING(3267, Category, "Error extracting file from archive:", { "file", name },
                { "description", e.message() });
            addSourceIssue(Warning, QStringLiteral("Error while extracting network source."));
        }
    }
    zip.close();
    QFile::remove(context.entryFile);
    if (!refused)
        return;
    // Nothing of a refused source stays, also not what it added before it passed its bound.
    for (const QString &path : qAsConst(pass.created))
        QFile::remove(path);
    context.files.resize(filesBefore);
    addSourceIssue(Warning, QStringLiteral("Error while extracting network source."));
}

void YaraPackageGenerator::extractEntry(GenerationContext &context, QuaZip &zip, const QString &name, ArchivePass &pass)
{
    QuaZipFile entry(&zip);
    QString hash;
    {
        BoundedEntry hashed(entry, pass.hashable);
        try {
            hash = hashDevice(&hashed, name, QCryptographicHash::Sha256);
        } catch (const Exception &) {
            hashed.checkBound();
            throw;
        }
    }
    if (isFolderEntry(name))
        return;
    BoundedEntry copied(entry, pass.copyable);
    if (!copied.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("source file can not be opened"));
    const QString path = context.tempDir.path() + QDir::separator() + hash;
    // Copied under a name of its own first, so that an entry that fails half-way never stands in the place
    // of a package file.
    QFile destination(context.entryFile);
    if (!destination.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        addPackageIssue(Error, QStringLiteral("Error while extracting network source. Can not open destination."));
        throw Exception(QStringLiteral("can not write to destination"));
    }
    QByteArray chunk(CopyChunkSize, Qt::Uninitialized);
    qint64 length = 0;
    const auto writeFailed = [this] {
        addPackageIssue(Error, QStringLiteral("Error while extracting network source. Can not write to destination."));
        return Exception(QStringLiteral("can not write to destination"));
    };
    while ((length = copied.read(chunk.data(), chunk.size())) > 0) {
        if (destination.write(chunk.constData(), length) != length)
            throw writeFailed();
    }
    copied.checkBound();
    destination.close();
    copied.close();
    const bool existed = QFileInfo::exists(path);
    if (std::rename(QFile::encodeName(context.entryFile).constData(), QFile::encodeName(path).constData()) != 0)
        throw writeFailed();
    if (!existed)
        pass.created.append(path);
    context.files.append({ entryName(context, name), hash, QString(), QFileInfo(path).size(), QString() });
}

QString YaraPackageGenerator::entryName(const GenerationContext &context, const QString &name) const
{
    // Numbered by the sources still queued behind the current one.
    return QStringLiteral("source%1").arg(context.sources.size()) + QDir::separator() + name;
}

bool YaraPackageGenerator::writeDescriptor(const QString &folder)
{
    QFile file(folder + QDir::separator() + DescriptorFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        VEK_LOG_WARNING(3269, Category, "Error opening package descriptor file");
        return false;
    }
    QStringList lines { QStringLiteral("---"), QStringLiteral("archive:"), QStringLiteral("  hash:"),
        QStringLiteral("  name:"), QStringLiteral("  url:"), QStringLiteral("  size: 312"),
        QStringLiteral("content_type: database"), QStringLiteral("update_method: file"), QStringLiteral("db_api: 1"),
        QStringLiteral("engine:"), QStringLiteral("  id: ") + engineId(), QStringLiteral("  name: Yara"),
        QStringLiteral("  type: yara"), QStringLiteral("files:") };
    {
        QReadLocker locker(&m_lock);
        const SanitizerLockScope scope(&m_lock);
        if (m_context) {
            for (const update::FileInfo &entry : qAsConst(m_context->files)) {
                lines << QStringLiteral("  -") << QStringLiteral("    size: %1").arg(entry.size)
                      << QStringLiteral("    hash: ") + entry.hash
                      << QStringLiteral("    name: ") + yamlQuoted(entry.name) << QStringLiteral("    url: \"\"");
            }
        }
    }
    lines << QStringLiteral("package_version: %1").arg(m_clock->now().toMSecsSinceEpoch()) << QStringLiteral("...");
    file.write(lines.join(QLatin1Char('\n')).toUtf8());
    return true;
}

bool YaraPackageGenerator::descriptorMatches(GenerationContext &context)
{
    const QString path = context.tempDir.path() + QDir::separator() + DescriptorFileName;
    QString reason;
    try {
        update::PackageDescriptor descriptor(path, true);
        descriptor.parse();
        const update::FileInfos &listed = descriptor.files();
        bool same = listed.size() == context.files.size();
        for (qsizetype i = 0; same && i < listed.size(); ++i) {
            const update::FileInfo &a = listed.at(i);
            const update::FileInfo &b = context.files.at(i);
            same = a.name == b.name && a.hash == b.hash && a.size == b.size && a.url.isEmpty();
        }
        if (same)
            return true;
        reason = QStringLiteral("file list differs");
    } catch (const Exception &e) {
        reason = e.message();
    }
    VEK_LOG_WARNING(3270, Category, "Package descriptor does not read back as written", { "reason", reason });
    addPackageIssue(Error, QStringLiteral("Package descriptor does not list the package files."));
    m_rulesFeature.load()->setIssues(YaraSourceRecord(), context.packageIssues);
    return false;
}

void YaraPackageGenerator::handOver(const QString &folder)
{
    UpdatePool *const pool = m_registry ? m_registry->get<UpdatePool>() : nullptr;
    if (!pool) {
        VEK_LOG_WARNING(3259, Category, "Can not hand over package. The package pool is not available.");
        return;
    }
    // Returns once the pool has copied the folder, which goes with the context right afterwards.
    pool->packageGenerated(QDir(folder));
}

void YaraPackageGenerator::addSourceIssue(const QString &severity, const QString &message)
{
    VEK_LOG_DEBUG(3256, Category, "Error occurred while processing yara source", { "severity", severity },
        { "message", message });
    appendIssue(&GenerationContext::sourceIssues, severity, message);
}

void YaraPackageGenerator::addPackageIssue(const QString &severity, const QString &message)
{
    VEK_LOG_WARNING(3257, Category, "Error occurred while generating yara package", { "severity", severity },
        { "message", message });
    appendIssue(&GenerationContext::packageIssues, severity, message);
}

void YaraPackageGenerator::appendIssue(
    QVariantList GenerationContext::*list, const QString &severity, const QString &message)
{
    const QVariantMap issue { { QStringLiteral("severity"), severity }, { QStringLiteral("message"), message } };
    QReadLocker locker(&m_lock);
    const SanitizerLockScope scope(&m_lock);
    if (m_context)
        (m_context.get()->*list).append(issue);
}

} // namespace vek::core
