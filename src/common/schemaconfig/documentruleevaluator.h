#pragma once

#include "common/schemaconfig/documentrule.h"

#include <QList>
#include <QVariantMap>

#include <memory>

class QJSEngine;

namespace vek::schemaconfig {

// Runs the document rules of one validation in one script engine, made only when a rule is run.
class DocumentRuleEvaluator
{
public:
    DocumentRuleEvaluator();
    ~DocumentRuleEvaluator();

    // True when every rule yields the boolean true; otherwise errorMessage is the display of the
    // last failing rule (a default text naming the rule when it has none). Every rule runs, in order,
    // in the same engine.
    // config is the document's "config" section; each rule gets a fresh script object of it.
    bool evaluate(const QList<DocumentRule> &rules, const QVariantMap &config, QString *errorMessage);

    // How many script engines evaluators have made in this process.
    static int enginesCreated();

private:
    std::unique_ptr<QJSEngine> m_engine;
};

} // namespace vek::schemaconfig
