/*
 * Keeps the option "dlp.filescan.certainty_threshold" in step with the use of "dlp.filescan" in a
 * rule: added as "Low" where it is in use, removed where it is not.
 */
#include "core/schema/coreschemaconfigupgrader7to8.h"

#include "core/schema/coreschemaconfigupgraderdocument.h"

namespace vek::core {

using namespace upgraderdocument;

namespace {

const QString DlpSwitch = QStringLiteral("dlp.filescan");
const QString DlpPrefix = QStringLiteral("dlp.filescan.");
const QString DlpThreshold = QStringLiteral("dlp.filescan.certainty_threshold");

} // namespace

QVariantMap CoreSchemaConfigUpgrader7to8::upgrade(QVariantMap &&document)
{
    updateItems(document, RuleSection, [](QVariantMap &rule) {
        QVariantMap options = mapOf(rule.value(KeyOptionValues));
        // Counts settings below the switch; the trailing dot of the prefix leaves out the switch
        // itself.
        qsizetype dlpKeys = 0;
        for (auto entry = options.cbegin(); entry != options.cend(); ++entry) {
            if (entry.key().startsWith(DlpPrefix))
                ++dlpKeys;
        }
        const bool usesDlp = options.contains(DlpSwitch) && options.value(DlpSwitch).toBool() && dlpKeys >= 1;
        const bool hasThreshold = options.contains(DlpThreshold);
        // Skips rules already in step, so an existing threshold of a rule in use keeps its value.
        // Switch on, one sub-setting and no threshold gives true against false, and "Low" is
        // added.
        if (usesDlp == hasThreshold)
            return false;
        if (usesDlp)
            options.insert(DlpThreshold, QStringLiteral("Low"));
        else
            options.remove(DlpThreshold);
        // options is a copy, so the change is lost unless it is stored back in the rule.
        rule.insert(KeyOptionValues, options);
        return true;
    });
    return std::move(document);
}

} // namespace vek::core
