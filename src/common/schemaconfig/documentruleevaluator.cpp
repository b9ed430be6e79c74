#include "common/schemaconfig/documentruleevaluator.h"

#include <QJSEngine>
#include <QJSValue>

#include <atomic>

namespace vek::schemaconfig {

namespace {

std::atomic<int> g_enginesCreated { 0 };

} // namespace

DocumentRuleEvaluator::DocumentRuleEvaluator() = default;

DocumentRuleEvaluator::~DocumentRuleEvaluator() = default;

bool DocumentRuleEvaluator::evaluate(const QList<DocumentRule> &rules, const QVariantMap &config, QString *errorMessage)
{
    if (rules.isEmpty())
        return true;
    if (!m_engine) {
        m_engine = std::make_unique<QJSEngine>();
        ++g_enginesCreated;
    }
    bool result = true;
    for (const DocumentRule &rule : rules) {
        // A fresh object for every rule, so that a rule changing it cannot mislead the next one. Converted
        // from the variant map directly: about half the cost of writing and parsing the JSON text.
        m_engine->globalObject().setProperty(QStringLiteral("config"), m_engine->toScriptValue(config));
        const QJSValue value = m_engine->evaluate(rule.validator, QString(), 1);
        if (!(value.isBool() && value.toBool())) {
            // A failed rule is a refusal even without a text of its own.
            *errorMessage
                = rule.display.isEmpty() ? QStringLiteral("Configuration rule failed: %1").arg(rule.id) : rule.display;
            result = false;
        }
    }
    return result;
}

int DocumentRuleEvaluator::enginesCreated()
{
    return g_enginesCreated.load();
}

} // namespace vek::schemaconfig
