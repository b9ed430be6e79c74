#pragma once

#include "common/schemaconfig/documentrule.h"

#include <QByteArray>
#include <QJSValue>
#include <QList>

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
    // configJson is the document's "config" section as JSON text; each rule gets it freshly parsed.
    bool evaluate(const QList<DocumentRule> &rules, const QByteArray &configJson, QString *errorMessage);

    // How many script engines evaluators have made in this process.
    static int enginesCreated();

private:
    std::unique_ptr<QJSEngine> m_engine;
    QJSValue m_parse; // the engine's own JSON.parse, taken before any rule could replace it
};

} // namespace vek::schemaconfig
