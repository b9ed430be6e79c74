#pragma once

#include <QByteArray>
#include <QString>

#include <utility>
#include <vector>

namespace vek::test {

// INI text from "group/key" = value pairs, in the given order; keys without a slash go to
// the [General] section. Values are written as given, so a test can write raw INI syntax
// (lists, quotes) and commented-out keys ("logger/#loglevel").
QByteArray iniText(const std::vector<std::pair<QString, QString>> &entries);

} // namespace vek::test
