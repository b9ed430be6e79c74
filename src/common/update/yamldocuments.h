#pragma once

#include <QByteArray>

#include <yaml-cpp/node/node.h>

#include <vector>

namespace vek::update {

// Every YAML document of the text, as YAML::LoadAll gives them; throws YAML::Exception where LoadAll throws
// and where it would run on forever: this yaml-cpp, meeting a token that no node begins with (a stray ","
// for one), hands out an empty document at that token again and again without end.
std::vector<YAML::Node> loadYamlDocuments(const QByteArray &text);

} // namespace vek::update
