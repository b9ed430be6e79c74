#pragma once

#include "fakes/fakedbpg.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QString>
#include <QVariant>

namespace vek::test {

// The commands of the "engine" schema over in-memory tables: package rows, engine configurations and
// preference schemas by generic engine id, pins by content type and generic engine id, scan-result
// templates by hash. Register with install() after FakeDbpg::reset(). Each command can be made to fail
// or to answer without rows.
//
// The row contract of the database module, as this table answers:
// - A package row has nine cells: engine id, version, name, type, folder, archive file name, state,
//   download time, generated (0 or 1, as "engine.insertPackage" stored its last argument).
// - Package commands see the rows of the content type they are given; the instance id selects nothing.
// - Fixed single states are states the command leaves out: "engine.isUniqueEngineFolder" (4, 8) answers the
//   rows of the folder in any other state; "engine.fetchDownloaded" (0, 7, 8) and "engine.fetchUpdatable"
//   (8, 2) the rows of the engine id and version in any other state; "engine.fetchGlobalAVNames" (4) the
//   rows of type "av" in any other state, as (name, engine id); "engine.fetchPackages" (3, 4) every row not
//   in the second state. "engine.fetchPackagesStatus" (3, 4, 9) answers the rows in the first or third
//   state. A state list text ("1, 2, 3, 5, 6, 9") selects the rows in one of its states.
// - "engine.selectLatestFolderById" matches its id argument as a LIKE pattern ("\" escapes) against the
//   engine id and the folder of each row, and answers the folder of the latest download time.
// - "engine.getOldFolderFromDownloadTime" answers the folders of the generic id downloaded before the time.
// - "engine.fetchPackageOfEngine" matches the generic id and the state, and the version unless it is null.
// - "engine.toggleEngineOff" and "engine.toggleEngineOn" move the generic id's rows from the listed states
//   (from 9 for "On") to the target state and answer one row with the number of rows they moved.
// - "engine.insertPackage" answers one row with the generic id when the engine has a configuration row, and
//   no row otherwise (the facade then adds a blank one).
// - "engine.removePackage" deletes the folder's row and answers one row with the folder name; no row when
//   the folder had none.
// - "engine.pinEngine" answers one row with the generic id.
// - "engine.getResultTemplate" answers the template text itself as the first element, not as a row.
// - A configuration or schema may be stored as null (QVariant()); "engine.addBlankConfiguration" stores ""
//   for an engine without a configuration.
class FakeEngineTable
{
public:
    enum class Answer {
        Normal,
        Failure, // rc -1 with the error "<command> failed"
        NoRow, // a result without rows
    };

    struct PackageRow
    {
        qint32 contentType = 0;
        QString engineId;
        QString version;
        QString name;
        QString type;
        QString folder;
        QString archive;
        qint32 state = 0;
        quint64 dTime = 0;
        bool generated = false;
        QString dependencyInfo;
    };

    void install(FakeDbpg &dbpg);
    // Forgets every row and answer.
    void clear();

    void setAnswer(const QString &command, Answer answer);

    void addPackage(const PackageRow &row);
    QList<PackageRow> packages() const;
    // Null QVariant: a row whose value is null.
    void setConfiguration(const QString &genericId, const QVariant &value);
    // Invalid when there is no row.
    QVariant configuration(const QString &genericId) const;
    bool hasConfiguration(const QString &genericId) const;
    void setSchema(const QString &genericId, const QVariant &value);
    QVariant schema(const QString &genericId) const;
    void setPinned(qint32 contentType, const QString &genericId, bool pinned);
    bool pinned(qint32 contentType, const QString &genericId) const;
    void setResultTemplate(const QString &hash, const QString &templ);
    QString resultTemplate(const QString &hash) const;

    // The nine cells of a package row as the module answers them.
    static QVariantList cells(const PackageRow &row);

private:
    FakeDbpg::Reply answer(const FakeDbpg::Call &call);
    FakeDbpg::Reply packageCommand(const QString &command, const QVariantList &a);
    FakeDbpg::Reply settingCommand(const QString &command, const QVariantList &a);

    mutable QMutex m_mutex;
    QHash<QString, Answer> m_answers;
    QList<PackageRow> m_packages;
    QMap<QString, QVariant> m_configurations;
    QMap<QString, QVariant> m_schemas;
    QMap<QPair<qint32, QString>, bool> m_pins;
    QMap<QString, QString> m_templates;
};

} // namespace vek::test
