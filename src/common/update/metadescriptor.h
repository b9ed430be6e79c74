#pragma once

#include "common/update/descriptorparser.h"

#include <QList>
#include <QMetaType>

namespace vek::update {

// The update server's list of current packages: per engine, its engine and database package versions and
// where their descriptors are fetched.
class MetaDescriptor : public DescriptorParser
{
public:
    struct Entry
    {
        QString engineId;
        QString enginePackageVersion;
        QString engineUrl;
        QString databasePackageVersion;
        QString engineDescriptorHash;
        QString databaseUrl;
        QString databaseDescriptorHash;
    };

    MetaDescriptor() = default;
    MetaDescriptor(const QString &path, bool skipSignature);

    // Throws vek::Exception when a required key of an element is missing; the elements read before it stay.
    void parse() override;

    const QList<Entry> &entries() const { return m_entries; }

private:
    QList<Entry> m_entries;
};

} // namespace vek::update

Q_DECLARE_METATYPE(vek::update::MetaDescriptor)
