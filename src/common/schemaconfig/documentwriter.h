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
    // The same as text: what the storage takes, without decoding the whole document again.
    QString writeText(const QVariantMap &document);

private:
    struct Entry
    {
        QVariantMap item; // holds the item's data, so that an unchanged item is recognised by sharing it
        QString text;
    };
    using Texts = QHash<quint64, Entry>; // by item id

    void appendConfig(QString &out, const QVariantMap &config);
    void appendItems(QString &out, const QVariantList &items, Texts &kept);

    QMutex m_mutex;
    QHash<QString, Texts> m_texts; // by configuration key, the items of the documents written
    qsizetype m_lastSize = 0; // of the last document, to reserve the next one's room at once
};

} // namespace vek::schemaconfig
