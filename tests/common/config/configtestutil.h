#pragma once

#include "common/base/exception.h"
#include "inifile.h"
#include "tempdir.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

// Readable QString values in assertion failures.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace vek::test {

using Entries = std::vector<std::pair<QString, QString>>;

// "Class: message" of the exception that the call throws (exact class, not a base),
// or "ok" when it returns.
inline std::string outcomeOf(const std::function<void()> &call)
{
    try {
        call();
        return "ok";
    } catch (const vek::Exception &e) {
        const std::type_info &type = typeid(e);
        std::string name = "vek::Exception";
        if (type == typeid(vek::ConfigException))
            name = "ConfigException";
        else if (type == typeid(vek::MissingKeyException))
            name = "MissingKeyException";
        else if (type == typeid(vek::InvalidValueException))
            name = "InvalidValueException";
        else if (type == typeid(vek::UnknownKeyException))
            name = "UnknownKeyException";
        return name + ": " + e.message().toStdString();
    }
}

// Writes the entries as an INI file below the directory and opens it.
inline std::unique_ptr<QSettings> openIni(
    const TempDir &dir, const Entries &entries, const QString &name = QStringLiteral("config.ini"))
{
    const QString path = dir.writeFile(name, iniText(entries));
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

} // namespace vek::test
