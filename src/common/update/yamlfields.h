#pragma once

#include <QString>

#include <yaml-cpp/yaml.h>

// Reading descriptor fields: a present empty or null value reads "null"; a missing key, a map or a
// sequence throws the YAML library's conversion error.
namespace vek::update::yaml {

inline QString text(const YAML::Node &node)
{
    return QString::fromStdString(node.as<std::string>());
}

// Like text(), but any error leaves the text empty.
inline QString optionalText(const YAML::Node &node)
{
    try {
        return text(node);
    } catch (const YAML::Exception &) {
        return QString();
    }
}

} // namespace vek::update::yaml
