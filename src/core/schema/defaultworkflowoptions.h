#pragma once

#include <QLatin1String>
#include <QVariantList>
#include <QVariantMap>

namespace vek::core {

// Names of the built-in workflow templates.
constexpr QLatin1String WorkflowTemplateDefault("Default");
constexpr QLatin1String WorkflowTemplateSkipImages("Skip images");
constexpr QLatin1String WorkflowTemplateExecutablesOnly("Executables only");

// The 107 workflow option keys with their default values, each of its own variant type.
const QVariantMap &DefaultWorkflowOptions();

// The file-type filters of the "Skip images" and "Executables only" templates (one filter item each).
const QVariantList &SkipImagesFileTypeFilter();
const QVariantList &ExecutablesOnlyFileTypeFilter();

// Static-text form items shown instead of password-retention choices while no active engine supports
// encryption; both carry the id "unavailabletext_archive".
const QVariantMap &UnavailableArchiveEncryptionText();
const QVariantMap &UnavailableCompressionEncryptionText();

} // namespace vek::core
