#pragma once

#include "fakes/fakeauth.h"
#include "identityfixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>
#include <vector>

namespace vek::test {

// A directory object from tests/data/directories.
inline QVariantMap directoryFixture(const QString &name)
{
    QFile file(QStringLiteral(VEK_DIRECTORY_TEST_DATA "/%1.json").arg(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

// One JSON value written as text ("\"2.0\"", "[1, \"2\"]", "{}").
inline QVariant jsonValue(const char *json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0).toVariant();
}

// A change at a "/"-separated path of maps and list indices (the index after the last appends); a null
// json removes the entry.
struct Edit
{
    const char *path;
    const char *json;
};

inline QVariant edited(const QVariant &node, QStringList path, const char *json)
{
    const QString step = path.takeFirst();
    if (node.typeId() == QMetaType::QVariantList) {
        QVariantList list = node.toList();
        const int index = step.toInt();
        if (index == list.size())
            list.append(QVariant());
        if (path.isEmpty() && !json)
            list.removeAt(index);
        else
            list[index] = path.isEmpty() ? jsonValue(json) : edited(list.at(index), path, json);
        return list;
    }
    QVariantMap map = node.toMap();
    if (path.isEmpty() && !json)
        map.remove(step);
    else
        map.insert(step, path.isEmpty() ? jsonValue(json) : edited(map.value(step), path, json));
    return map;
}

inline QVariantMap withEdits(QVariantMap directory, const std::vector<Edit> &edits)
{
    for (const Edit &edit : edits)
        directory = edited(directory, QString::fromLatin1(edit.path).split('/'), edit.json).toMap();
    return directory;
}

// The identity features with the fake "auth" loaded through the extension host and the host in the
// registry, accepting every settings check until a test says otherwise; roles 1 and 2 exist.
class SsoFixture : public IdentityFixture
{
protected:
    static constexpr int OidcCheck = 2014;
    static constexpr int SamlCheck = 1015;

    void SetUp() override
    {
        IdentityFixture::SetUp();
        auth().reset();
        manager.addModule(QStringLiteral("auth"), FakeAuth::libraryPath(), false);
        registry.add(&manager);
        setUpFeatures();
        auth().setReply(OidcCheck, FakeAuth::Reply::accept());
        auth().setReply(SamlCheck, FakeAuth::Reply::accept());
        QSet<quint64> ids;
        for (const rest::Role &role : roles->getAllRoles(false))
            ids.insert(role.id);
        ASSERT_TRUE(ids.contains(1) && ids.contains(2) && !ids.contains(99));
    }
    void TearDown() override
    {
        EXPECT_EQ(auth().outstandingResults(), 0);
        auth().reset();
        IdentityFixture::TearDown();
    }

    static FakeAuth &auth() { return FakeAuth::instance(); }

    // Forgets what was logged so far, including records still on their way to the recorder.
    void clearLog()
    {
        EXPECT_TRUE(recorder->settle());
        recorder->clear();
    }

    // The ids from `first` to `last` of the records so far, in order.
    QList<quint64> loggedIds(quint64 first, quint64 last)
    {
        EXPECT_TRUE(recorder->settle());
        QList<quint64> ids;
        for (const auto &record : recorder->records()) {
            if (record->msgid >= first && record->msgid <= last)
                ids.append(record->msgid);
        }
        return ids;
    }

    // No recorded record, message or field, holds any of the texts.
    void expectNotLogged(const QStringList &texts)
    {
        ASSERT_TRUE(recorder->settle());
        ASSERT_GT(recorder->count(), 0);
        for (const auto &record : recorder->records()) {
            QString line = record->message;
            for (const auto &field : record->params)
                line += ", " + field.first + "='" + field.second + "'";
            for (const QString &text : texts)
                EXPECT_FALSE(line.contains(text)) << record->msgid << ": " << line.toStdString();
        }
    }
};

} // namespace vek::test
