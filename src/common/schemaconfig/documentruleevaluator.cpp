#include "common/schemaconfig/documentruleevaluator.h"

#include <QJSEngine>
#include <QJSValue>
#include <QJsonObject>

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
    const QJsonObject document = QJsonObject::fromVariantMap(config);
    bool result = true;
    for (const DocumentRule &rule : rules) {
        // Rebound for every rule, so that a rule changing the object cannot mislead the next one.
        m_engine->globalObject().setProperty(QStringLiteral("config"), m_engine->toScriptValue(document));
        const QJSValue value = m_engine->evaluate(rule.validator, QString(), 1);
        if (!(value.isBool() && value.toBool())) {
            *errorMessage = rule.display;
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
