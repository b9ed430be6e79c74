/*
 * Checks which sets of keys a configuration may hold and, when several things are wrong at once,
 * which error is reported. A table drives validateCoreConfig(): each row becomes a test of its own
 * that writes its entries to a temporary INI file, validates it and compares the outcome text,
 * exception class included. Together the rows show that missing required keys are reported before
 * unknown keys, and unknown keys before incomplete groups. The other tests cover the key list
 * carried by the exception, repeated validation, the general ConfigValidator through a small
 * subclass, and the common validator.
 */
#include "common/config/commonconfigvalidator.h"
#include "common/config/configvalidator.h"
#include "common/config/coreconfigloader.h"

#include "configtestutil.h"

#include <gtest/gtest.h>

using namespace vek;
using namespace vek::test;
using vek::config::SourceKind;

namespace {

// The smallest set that the core validator accepts; rows add to it so that a failure comes from
// their own keys. It has to stay above CoreRows: both are built at start-up in order of
// definition, and withRequired() reads it while the table is being filled.
const Entries Required = { { "global/restaddress", "*" }, { "global/restport", "8008" } };

Entries withRequired(const Entries &more)
{
    Entries all = Required;
    // Appends without looking for duplicates, so a key that is already in Required would be listed
    // twice and not replaced.
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// One configuration and the one outcome it must have. Rows that break two rules fix which is
// reported first: a wrongly cased global/RestAddress shows up as a missing required key and not as
// an unknown one, an incomplete logger group comes before an incomplete address group, and a bad
// chunk size before a bad transfer method.
struct CoreRow
{
    const char *name;
    SourceKind kind;
    // The complete content of the file. Rows about missing required keys list their entries
    // directly instead of going through withRequired().
    Entries entries;
    // Compared in full, so a reworded message or another order of the listed keys fails the row.
    const char *outcome;
};

// GoogleTest finds this overload through the argument's namespace and shows the row's name for a
// failing parameter; otherwise it would print the raw bytes of the struct.
void PrintTo(const CoreRow &row, std::ostream *os)
{
    *os << row.name;
}

// TestWithParam is already a complete fixture base, so the temporary directory is a member here
// and does not come from TempDirTest.
class CoreValidationTest : public ::testing::TestWithParam<CoreRow>
{
protected:
    TempDir tmp;
};

TEST_P(CoreValidationTest, Outcome)
{
    const CoreRow &row = GetParam();
    // Rows of both kinds are read from an INI file; the kind reaches the validator alone, so
    // differing results for the same entries would come from its handling.
    const auto source = openIni(tmp, row.entries);
    EXPECT_EQ(outcomeOf([&] { core::validateCoreConfig(source.get(), row.kind); }), row.outcome);
}

constexpr SourceKind Reg = SourceKind::Registry;
constexpr SourceKind Ini = SourceKind::IniFile;

// Unknown keys are listed in sorted order: zeta is given before alpha but comes out as
// broker/alpha,global/zeta. A # hides a key only at the start of its last part, so
// logger/#loglevel is skipped while logger/log#level is unknown. The suffixes 7 and _engine are
// accepted after internal/parallelcount, but internal/parallel is not a match. A hidden key does
// not complete a group either: logfile beside a commented-out loglevel still breaks the
// all-or-none rule.
const CoreRow CoreRows[] = {
    { "minimal", Reg, Required, "ok" },
    { "welcomeWizardPassword", Ini, withRequired({ { "internal/welcome_wizard_password", "w" } }), "ok" },
    { "asymmetricKeySecret", Ini, withRequired({ { "internal/asymmetric_key_secret", "c2VjcmV0" } }), "ok" },
    { "knownKeysOfBothLists", Reg,
        withRequired({ { "InstallationFolder", "/opt/tv" }, { "installed", "1" }, { "internal/library_path", "/l" },
            { "nas/worker_count", "4" }, { "global/report_engine_issue", "1" }, { "internal/parallelcount", "3" } }),
        "ok" },
    { "restPortMissing", Reg, { { "global/restaddress", "*" } },
        "MissingKeyException: Required key missing from config: global/restport" },
    { "bothRequiredMissing", Ini, { { "global/dbmode", "1" } },
        "MissingKeyException: Required key missing from config: global/restaddress" },
    { "requiredKeysAreCaseSensitive", Reg, { { "global/RestAddress", "*" }, { "global/restport", "8008" } },
        "MissingKeyException: Required key missing from config: global/restaddress" },
    { "twoUnknownRegistry", Reg, withRequired({ { "global/zeta", "1" }, { "broker/alpha", "1" } }),
        "UnknownKeyException: Unknown keys in config: broker/alpha,global/zeta" },
    { "twoUnknownIni", Ini, withRequired({ { "global/zeta", "1" }, { "broker/alpha", "1" } }),
        "UnknownKeyException: Unknown keys in config: broker/alpha,global/zeta" },
    { "commentedOutIni", Ini, withRequired({ { "logger/#loglevel", "debug" }, { "global/#dbmode", "4" } }), "ok" },
    { "commentedOutRegistry", Reg, withRequired({ { "logger/#loglevel", "debug" } }), "ok" },
    { "commentedOutUngroupedRegistry", Reg, withRequired({ { "#loglevel", "debug" } }), "ok" },
    { "semicolonCommentRegistry", Reg, withRequired({ { "logger/;loglevel", "debug" } }), "ok" },
    { "hashInsideANameRegistry", Reg, withRequired({ { "logger/log#level", "debug" } }),
        "UnknownKeyException: Unknown keys in config: logger/log#level" },
    { "commentedOutNotNamedIni", Ini, withRequired({ { "logger/#loglevel", "debug" }, { "logger/level", "x" } }),
        "UnknownKeyException: Unknown keys in config: logger/level" },
    { "parallelCountSuffix", Reg, withRequired({ { "internal/parallelcount7", "2" } }), "ok" },
    { "parallelCountSuffixIni", Ini, withRequired({ { "internal/parallelcount_engine", "2" } }), "ok" },
    { "parallelIsNotParallelCount", Reg, withRequired({ { "internal/parallel", "2" } }),
        "UnknownKeyException: Unknown keys in config: internal/parallel" },
    { "parallelCountWithUnknown", Reg, withRequired({ { "internal/parallelcount7", "2" }, { "cache/size", "1" } }),
        "UnknownKeyException: Unknown keys in config: cache/size" },
    { "commentedOutAndParallelCountIni", Ini,
        withRequired({ { "internal/#parallelcount", "1" }, { "internal/parallelcount2", "2" } }), "ok" },
    { "parallelCountKeepsAllOrNone", Reg,
        withRequired({ { "internal/parallelcount2", "2" }, { "logger/logfile", "/var/log/tv.log" } }),
        "MissingKeyException: All or none of 'logger/logfile, logger/loglevel' must be set!" },
    { "commentedOutKeepsAllOrNoneIni", Ini,
        withRequired({ { "logger/#loglevel", "debug" }, { "logger/logfile", "/var/log/tv.log" } }),
        "MissingKeyException: All or none of 'logger/logfile, logger/loglevel' must be set!" },
    { "logLevelWithoutFile", Reg, withRequired({ { "logger/loglevel", "info" } }),
        "MissingKeyException: All or none of 'logger/logfile, logger/loglevel' must be set!" },
    { "syslogWithoutLevel", Ini, withRequired({ { "logger/syslog", "local" } }),
        "MissingKeyException: All or none of 'logger/syslog, logger/syslog_level' must be set!" },
    { "logFileAndSyslogComplete", Reg,
        withRequired({ { "logger/logfile", "/l" }, { "logger/loglevel", "info" }, { "logger/syslog", "local" },
            { "logger/syslog_level", "error" } }),
        "ok" },
    { "portWithoutAddress", Reg, withRequired({ { "global/port", "80" } }),
        "MissingKeyException: All or none of 'global/address, global/port' must be set!" },
    { "addressAndPort", Reg, withRequired({ { "global/address", "*" }, { "global/port", "80" } }), "ok" },
    { "unknownBeforeAllOrNone", Reg, withRequired({ { "global/port", "80" }, { "x/y", "1" } }),
        "UnknownKeyException: Unknown keys in config: x/y" },
    { "loggerGroupBeforeAddressGroup", Reg, withRequired({ { "global/port", "80" }, { "logger/syslog", "local" } }),
        "MissingKeyException: All or none of 'logger/syslog, logger/syslog_level' must be set!" },
    { "chunkSizeZero", Reg, withRequired({ { "internal/body_transfer_chunk_size", "0" } }),
        "InvalidValueException: internal/body_transfer_chunk_size must be between 1 and 60" },
    { "chunkSize61", Reg, withRequired({ { "internal/body_transfer_chunk_size", "61" } }),
        "InvalidValueException: internal/body_transfer_chunk_size must be between 1 and 60" },
    { "chunkSizeText", Reg, withRequired({ { "internal/body_transfer_chunk_size", "ten" } }),
        "InvalidValueException: internal/body_transfer_chunk_size must be between 1 and 60" },
    { "chunkSize60", Reg, withRequired({ { "internal/body_transfer_chunk_size", "60" } }), "ok" },
    { "chunkSizeBeforeMethod", Reg,
        withRequired({ { "internal/body_transfer_chunk_size", "0" }, { "internal/body_transfer_method", "2" } }),
        "InvalidValueException: internal/body_transfer_chunk_size must be between 1 and 60" },
    { "methodTwo", Reg, withRequired({ { "internal/body_transfer_method", "2" } }),
        "InvalidValueException: internal/body_transfer_method must be between 0 and 1" },
    { "methodNegative", Reg, withRequired({ { "internal/body_transfer_method", "-1" } }),
        "InvalidValueException: internal/body_transfer_method must be between 0 and 1" },
    { "methodOne", Reg, withRequired({ { "internal/body_transfer_method", "1" } }), "ok" },
    { "dbModeSeven", Reg, withRequired({ { "global/dbmode", "7" } }), "ok" },
    { "dbModeText", Reg, withRequired({ { "global/dbmode", "shared" } }),
        "InvalidValueException: global/dbmode must be standalone(1), non-persistence(3) or shared(4)" },
    { "dbModeNegative", Ini, withRequired({ { "global/dbmode", "-1" } }),
        "InvalidValueException: global/dbmode must be standalone(1), non-persistence(3) or shared(4)" },
};

// Names the tests after their rows, as in Rows/CoreValidationTest.Outcome/minimal, instead of
// numbering them. GoogleTest needs such names to be unique and free of blanks and punctuation,
// which limits what the name column may hold.
INSTANTIATE_TEST_SUITE_P(Rows, CoreValidationTest, ::testing::ValuesIn(CoreRows),
    [](const ::testing::TestParamInfo<CoreRow> &info) { return std::string(info.param.name); });

class ValidatorTest : public TempDirTest
{
};

TEST_F(ValidatorTest, UnknownKeyExceptionCarriesTheOffendingKeys)
{
    const auto source
        = openIni(tmp, withRequired({ { "global/zeta", "1" }, { "broker/alpha", "1" }, { "logger/#x", "1" } }));
    try {
        core::validateCoreConfig(source.get(), SourceKind::IniFile);
        // Without this line, a validator that returns normally would skip the handler and the test
        // would pass. An exception of another type is not caught here and fails the test by
        // escaping.
        FAIL() << "no exception";
    } catch (const UnknownKeyException &e) {
        // The commented-out logger/#x is in the file but must not be in the list, which is sorted
        // like the one in the message text.
        EXPECT_EQ(e.keys(), (QStringList { "broker/alpha", "global/zeta" }));
    }
}

// Every call has to judge the present state of the source; a verdict or key list kept from the
// failed first call would make the second fail too.
TEST_F(ValidatorTest, ValidationCanBeRepeatedAfterTheSourceIsCorrected)
{
    const auto source = openIni(tmp, { { "global/restaddress", "*" } });
    EXPECT_NE(outcomeOf([&] { core::validateCoreConfig(source.get(), SourceKind::Registry); }), "ok");
    // Changes the open object without an explicit sync(), and stores a number where values read
    // from a file arrive as text; validation has to cope with both.
    source->setValue(QStringLiteral("global/restport"), 8008);
    EXPECT_EQ(outcomeOf([&] { core::validateCoreConfig(source.get(), SourceKind::Registry); }), "ok");
}

// A validator of another product, built on the general mechanism.
class IgnitionValidator : public config::ConfigValidator
{
public:
    // The lists are filled in the constructor so that they are complete before a caller can run
    // validate(). Of these keys setup/user must be present, while setup/comment may be present
    // without being reported as unknown.
    IgnitionValidator(QSettings *source, SourceKind kind)
        : ConfigValidator(source, kind)
    {
        addRequiredKeys({ QStringLiteral("setup/user") });
        addKnownKeys({ QStringLiteral("setup/password") });
        addAcceptedKeys({ QStringLiteral("setup/comment") });
    }
};

// The same five entries give different messages: for an INI file only the first unknown key,
// setup/b, is named, for the registry kind both setup/b and setup/c. validateCoreConfig() differs
// from this, as its twoUnknownIni row expects both keys for an INI file.
TEST_F(ValidatorTest, GeneralMechanismNamesOneKeyForAnIniFile)
{
    const Entries entries = { { "setup/user", "admin" }, { "setup/comment", "x" }, { "setup/#old", "1" },
        { "setup/b", "1" }, { "setup/c", "1" } };
    const auto source = openIni(tmp, entries);
    EXPECT_EQ(outcomeOf([&] { IgnitionValidator(source.get(), SourceKind::IniFile).validate(); }),
        "UnknownKeyException: Unknown keys in config: setup/b");
    EXPECT_EQ(outcomeOf([&] { IgnitionValidator(source.get(), SourceKind::Registry).validate(); }),
        "UnknownKeyException: Unknown keys in config: setup/b,setup/c");

    // Gets a file name of its own because source is still open on config.ini.
    const auto missing = openIni(tmp, { { "setup/password", "x" } }, QStringLiteral("other.ini"));
    EXPECT_EQ(outcomeOf([&] { IgnitionValidator(missing.get(), SourceKind::IniFile).validate(); }),
        "MissingKeyException: Required key missing from config: setup/user");
}

// The first file has neither global/restaddress nor global/restport and still passes, so it is the
// core validator that requires them. The second file holds just these two, and the common
// validator reports both as unknown.
TEST_F(ValidatorTest, CommonValidatorKnowsOnlyTheCommonKeys)
{
    const auto common = openIni(tmp,
        { { "InstallationFolder", "/opt" }, { "logger/logfile", "/l" }, { "logger/loglevel", "info" },
            { "internal/ignition_file_location", "/i" }, { "global/use_proxy", "0" } });
    EXPECT_EQ(outcomeOf([&] { config::CommonConfigValidator(common.get(), SourceKind::Registry).validate(); }), "ok");

    const auto core = openIni(tmp, Required, QStringLiteral("core.ini"));
    EXPECT_EQ(outcomeOf([&] { config::CommonConfigValidator(core.get(), SourceKind::Registry).validate(); }),
        "UnknownKeyException: Unknown keys in config: global/restaddress,global/restport");
}

} // namespace
