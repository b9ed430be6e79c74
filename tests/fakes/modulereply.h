#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

namespace vek::test {

// One answer of a scripted fake module to a request.
struct ModuleReply
{
    std::optional<qint64> rc = 0; // no value: the reply carries no "rc"
    std::optional<QString> error; // no value: no "error"
    QVariantMap output; // empty: no "output"

    static ModuleReply accept() { return ModuleReply(); }

    static ModuleReply refuse(qint64 rc, const std::optional<QString> &error)
    {
        ModuleReply reply;
        reply.rc = rc;
        reply.error = error;
        return reply;
    }

    static ModuleReply withoutRc()
    {
        ModuleReply reply;
        reply.rc.reset();
        return reply;
    }

    static ModuleReply answer(qint64 rc, const QVariantMap &output)
    {
        ModuleReply reply;
        reply.rc = rc;
        reply.output = output;
        return reply;
    }

    // The result map the module hands to the host.
    QVariantMap toMap() const
    {
        QVariantMap map;
        if (rc)
            map.insert(QStringLiteral("rc"), *rc);
        if (error)
            map.insert(QStringLiteral("error"), *error);
        if (!output.isEmpty())
            map.insert(QStringLiteral("output"), output);
        return map;
    }
};

} // namespace vek::test
