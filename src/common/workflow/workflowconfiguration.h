#pragma once

#include "common/workflow/blockconfig.h"

#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QString>

#include <string>

namespace vek::workflow {

class WorkflowConfiguration;
class WorkflowConfigurationLoader;

void readTriggers(const QJsonObject &definition, WorkflowConfiguration *configuration);
void readBlocks(const QJsonObject &definition, WorkflowConfiguration *configuration);

// A parsed workflow definition. Immutable once cached and shared by every user of the same content;
// only the name changes, since identical definitions loaded under different names share one object.
class WorkflowConfiguration
{
public:
    WorkflowConfiguration();
    virtual ~WorkflowConfiguration();

    const QMap<QString, BlockConfig *> &blocks() const { return m_blocks; }
    const BlockConfig *block(const QString &id) const { return m_blocks.value(id, nullptr); }
    const QString &method() const { return m_method; }
    const QString &url() const { return m_url; }
    bool restricted() const { return m_restricted; }
    const QString &internalTrigger() const { return m_internalTrigger; }
    QString name() const;
    const QRegularExpression &urlPattern() const { return m_urlPattern; }

    // method is the front-end message's method value (0 GET ... 4 HEAD); url is UTF-8.
    bool matchesRestTrigger(int method, const std::string &url) const;

private:
    Q_DISABLE_COPY(WorkflowConfiguration)

    friend void readTriggers(const QJsonObject &, WorkflowConfiguration *);
    friend void readBlocks(const QJsonObject &, WorkflowConfiguration *);
    friend class WorkflowConfigurationLoader;

    void setName(const QString &name);
    // From m_url: the anchored pattern, and whether the URL is plain text the pattern matches by itself.
    void prepareUrlPattern();

    QMap<QString, BlockConfig *> m_blocks;
    QString m_method;
    QString m_url;
    bool m_restricted = true;
    QString m_internalTrigger;
    mutable QMutex m_nameMutex; // the name is rewritten by later loads while others read it
    QString m_name;
    QRegularExpression m_urlPattern;
    bool m_literalUrl = true;
};

} // namespace vek::workflow
