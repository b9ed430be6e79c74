#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantMap>

namespace vek::schemaconfig {

// Writes policy documents as compact JSON, byte for byte as QJsonDocument writes them. The text of
// each item is kept and used again for as long as the item is not changed: a change of one item
// then costs the text of that item, not that of the whole document.
class DocumentWriter
{
public:
    // A whole document ("config", "config-serial", "schema-version").
    QByteArray writeDocument(const QVariantMap &document);

private:
    struct Entry
    {
        QVariantMap item; // holds the item's data, so that an unchanged item is recognised by sharing it
        QByteArray text;
    };
    using Texts = QHash<quint64, Entry>; // by item id

    void appendConfig(QByteArray &out, const QVariantMap &config);
    void appendItems(QByteArray &out, const QVariantList &items, const Texts &known, Texts &used);

    QMutex m_mutex;
    QHash<QString, Texts> m_texts; // by configuration key, the items of the last document written
};

} // namespace vek::schemaconfig
