#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// The shared vocabulary of scan processing: names of codes and states, rankings, sets of type ids and keys,
// and the column titles of the scan report. Each is built once and never changes; most are read by the
// hosting server's scan workflows and reports.
namespace vek::core {

// Rankings and code sets.
const QMap<int, int> &dlpResultRanks(); // DLP result code -> rank, 1 first
const QMap<int, int> &verdictPriorities(); // result code -> priority
const QSet<quint16> &listVerdictCodes();
const QSet<QString> &cloudUploadedStates();
const QSet<QString> &notAvailableValues();
const QSet<QString> &processFailureTexts();

// Code names and texts.
const QMap<QString, int> &requestTypeIds();
const QMap<int, QString> &fileKindNames();
const QMap<int, QString> &lookupKindNames();
const QMap<int, QString> &taskStateNames();
const QMap<QString, QString> &dlpVerdictTexts(); // code as text -> text
const QMap<QString, QString> &vulnerabilityVerdictTexts(); // code as text -> text
const QStringList &levelNames();
const QStringList &listActionNames();
const QHash<QString, int> &engineTypeByKey();
const QMap<int, QString> &extractionResultNames();

// File-type and engine ids.
const QSet<QString> &archiveTypeIds();
const QMap<QString, QString> &encryptedTypeBases(); // encrypted type id -> the type id without encryption
const QStringList &executableTypeIds();
const QStringList &nonAvEngineIds();

// Keys of scan records, engine options and workflow context variables.
const QStringList &processTimeKeys();
const QStringList &extractionDetailKeys();
const QStringList &dlpNonPreferenceOptions(); // DLP options that are not sent to the engine
const QStringList &dlpPreferenceOptionKeys(); // DLP options that make up the engine's scan preferences
const QVariantMap &statisticCountersDefault();
const QStringList &extractedContextVariables();

// The scan report.
const QStringList &reportResultCategories(); // pairs with reportCategoryColours() by position
const QStringList &reportCategoryColours();
const QMap<int, QString> &reportColumnHeaders();
const QList<int> &reportColumnOrder();
// Leading characters that make a spreadsheet read a cell as a formula.
const QStringList &csvFormulaPrefixes();

} // namespace vek::core
