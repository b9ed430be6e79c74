#pragma once

#include "common/rest/configdb.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>
#include <QSslCertificate>
#include <QStringList>

#include <memory>

namespace vek::rest {

class BaseConfig;

// The TLS certificates named in "/admin/config/certs", read from their PEM files: filled at set-up and
// again after every accepted write of the list. Any thread may read.
class CertManager : public QObject, public ConfigDb::Listener
{
    Q_OBJECT

public:
    struct Certificate
    {
        QList<QSslCertificate> chain;
        QByteArray privateKey; // written out unchanged
    };

    // A chain of some twenty certificates, or a key with its chain in one file; a PEM certificate or key
    // takes one to a few kilobytes.
    static constexpr qint64 MaxPemFileBytes = 64 * 1024;

    // A certificate or key file named by an administrator.
    struct PemFile
    {
        bool read = false;
        // Why the file is not taken although it is there: not a regular file or folder, or too large. Empty
        // when it was read, and when it could not be opened or is a folder.
        QString refusal;
        QByteArray content;
    };
    // Reads path without waiting and at most MaxPemFileBytes, so that a FIFO, a device or a huge file named
    // there can neither hold the reader nor fill the memory.
    static PemFile readPemFile(const QString &path);

    explicit CertManager(QObject *parent = nullptr);
    ~CertManager() override;

    // Fills the table from the stored list; entries whose files cannot be read are left out.
    void setup(BaseConfig *database);

    // In ascending order.
    QStringList certificateNames() const;
    // Null when there is no entry of that name.
    virtual std::shared_ptr<const Certificate> certificate(const QString &name) const;

    void onConfig(const QString &key, const QVariantMap &value) override;
    QStringList keys() const override;

private:
    void load(const QVariantMap &value);

    mutable QReadWriteLock m_lock;
    QMap<QString, std::shared_ptr<const Certificate>> m_certificates;
};

} // namespace vek::rest
