/*
 * Turns the YAML sequence held in root into a list of entries, one for each element in order.
 * Required and optional keys are read through different helpers, and YAML errors leave parse() as
 * the project's own exception type.
 */
#include "common/update/metadescriptor.h"

#include "common/base/exception.h"
#include "common/update/yamlfields.h"

namespace vek::update {

MetaDescriptor::MetaDescriptor(const QString &path, bool skipSignature)
    : DescriptorParser(path, skipSignature)
{
}

void MetaDescriptor::parse()
{
    // A later signature check parses again.
    m_entries.clear();
    try {
        for (std::size_t i = 0; i < root.size(); ++i) {
            YAML::Node element = root[i];
            Entry entry;
            entry.engineId = yaml::text(element["engine_id"]);
            entry.enginePackageVersion = yaml::optionalText(element["engine_package_version"]);
            entry.engineUrl = yaml::optionalText(element["engine_url"]);
            entry.engineDescriptorHash = yaml::optionalText(element["engine_descriptor_hash"]);
            entry.databasePackageVersion = yaml::text(element["database_package_version"]);
            entry.databaseUrl = yaml::text(element["database_url"]);
            entry.databaseDescriptorHash = yaml::text(element["database_descriptor_hash"]);
            // The entry is added only after its last key has been read, so an element that throws
            // halfway leaves no partly filled entry behind.
            m_entries.append(entry);
        }
    } catch (const YAML::Exception &e) {
        throw Exception(QStringLiteral("MetaDescriptor is invalid. reason='%1'").arg(QString::fromStdString(e.what())));
    }
}

} // namespace vek::update
