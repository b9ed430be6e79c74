/*
 * Turns path and value pairs into INI text in two passes: the first collects lines by section, the
 * second prints each section once.
 */
#include "inifile.h"

#include <QMap>
#include <QStringList>

namespace vek::test {

QByteArray iniText(const std::vector<std::pair<QString, QString>> &entries)
{
    // QMap sorts its keys, so this list keeps the order of first appearance: b/x, a/y, b/z gives
    // [b] with x and z, then [a].
    QStringList groups;
    QMap<QString, QStringList> lines;
    for (const auto &[path, value] : entries) {
        const int slash = path.indexOf(QLatin1Char('/'));
        const QString group = slash < 0 ? QStringLiteral("General") : path.left(slash);
        const QString key = slash < 0 ? path : path.mid(slash + 1);
        if (!groups.contains(group))
            groups << group;
        lines[group] << key + QLatin1Char('=') + value;
    }
    QByteArray text;
    for (const QString &group : groups) {
        text += '[' + group.toUtf8() + "]\n";
        for (const QString &line : lines.value(group))
            text += line.toUtf8() + '\n';
        text += '\n';
    }
    return text;
}

} // namespace vek::test
