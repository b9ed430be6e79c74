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

bool DocumentRuleEvaluator::evaluate(
    const QList<DocumentRule> &rules, const QByteArray &configJson, QString *errorMessage)
{
    if (rules.isEmpty())
        return true;
    if (!m_engine) {
        m_engine = std::make_unique<QJSEngine>();
        m_parse = m_engine->globalObject().property(QStringLiteral("JSON")).property(QStringLiteral("parse"));
        ++g_enginesCreated;
    }
    const QJSValue text(QString::fromUtf8(configJson));
    bool result = true;
    for (const DocumentRule &rule : rules) {
        // Parsed anew for every rule, so that a rule changing the object cannot mislead the next one.
        m_engine->globalObject().setProperty(QStringLiteral("config"), m_parse.call({ text }));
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
