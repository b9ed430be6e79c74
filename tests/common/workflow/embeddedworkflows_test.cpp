/*
 * Checks the workflow definitions compiled into the binary under :/workflows/ against what they
 * are meant to contain. The names in Embedded drive the checks: the resource directory must hold
 * just those files, and each one must load, validate and have a trigger of its own. Two tables,
 * Definitions for the trigger and session check and Blocks for the steps after it, are joined by
 * file name, turned into JSON and compared with the loaded blocks. A parameterized test then tries
 * sample requests on all definitions and expects one match or none. A new definition therefore
 * needs entries in Embedded, Definitions and Blocks.
 */
#include "common/workflow/workflowconfiguration.h"
#include "common/workflow/workflowconfigurationloader.h"
#include "common/workflow/workflowvalidator.h"

#include "fakes/fakeconfigblocks.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

namespace {

using vek::workflow::WorkflowConfiguration;
using vek::workflow::WorkflowConfigurationLoader;
using vek::workflow::WorkflowValidator;

// Must stay in ascending name order, since it is compared element by element with a directory
// listing sorted by name and with the sorted file names of Definitions. For example,
// schema.workflow comes before schemaserial.workflow, because '.' sorts below 's'.
const QStringList Embedded {
    "crud_create.workflow",
    "crud_delete.workflow",
    "crud_get.workflow",
    "crud_list.workflow",
    "crud_modify.workflow",
    "crud_reorder.workflow",
    "default_config.workflow",
    "export_config.workflow",
    "getschemaconfig.workflow",
    "head_export_config.workflow",
    "page_get.workflow",
    "page_modify.workflow",
    "schema.workflow",
    "schemaserial.workflow",
    "upgrade_config.workflow",
    "vpack_export_config.workflow",
    "vpack_import_config.workflow",
    "vpack_put_schema.workflow",
    "vpack_schema.workflow",
};

// Turns a bare file name into a Qt resource path, such as page_get.workflow into
// :/workflows/page_get.workflow; the ":/" prefix makes Qt read it from the binary instead of the
// disk.
QString pathOf(const QString &name)
{
    return QStringLiteral(":/workflows/") + name;
}

// Compares the whole listing, so a file added to the resources without a line in Embedded fails
// just like one that is gone. The loops over Embedded in the other tests could not notice an extra
// file.
TEST(EmbeddedWorkflows, ExactlyTheNineteenAreCompiledIn)
{
    // QDir::Files leaves out subdirectories, and the sort by name gives the listing a predictable
    // order.
    EXPECT_EQ(QDir(QStringLiteral(":/workflows")).entryList(QDir::Files, QDir::Name), Embedded);
}

// One validator for all, so a method and URL that two definitions share is reported too.
TEST(EmbeddedWorkflows, AllLoadAndValidateWithoutAndWithBlockTypes)
{
    // The configuration pointers below come from this loader and are not deleted here; it is
    // declared outside the loop so that it outlives their use.
    WorkflowConfigurationLoader loader;
    vek::workflow::BlockRegistry blocks;
    // Registration comes before the validator is built, so the types are there at whatever moment
    // it reads the registry.
    vek::test::registerFakeConfigBlocks(blocks);
    WorkflowValidator withoutRegistry(nullptr);
    WorkflowValidator withRegistry(&blocks);
    QSet<QString> triggers;
    for (const QString &name : Embedded) {
        SCOPED_TRACE(name.toStdString());
        WorkflowConfiguration *configuration = nullptr;
        // Fatal, because the lines after it dereference configuration, which is still null if
        // load() throws.
        ASSERT_NO_THROW(configuration = loader.load(pathOf(name)));
        // Comparing with an empty list, instead of asking whether the list is empty, puts the
        // returned messages themselves into the failure report.
        EXPECT_EQ(withoutRegistry.validate(configuration), QStringList());
        EXPECT_EQ(withRegistry.validate(configuration), QStringList());
        EXPECT_TRUE(configuration->restricted());
        EXPECT_FALSE(configuration->method().isEmpty());
        triggers.insert(configuration->method() + QLatin1Char(' ') + configuration->url());
    }
    // The set drops duplicates, so a size equal to the number of files proves that no two
    // definitions have the same method and URL text. GET and POST on one URL count as two
    // triggers, since the method is part of the string. Only text is compared here; which patterns
    // match a given request is the subject of EmbeddedTriggers.
    EXPECT_EQ(triggers.size(), Embedded.size());
}

// The trigger and session check of each definition, and every block after "start", as the definitions are
// meant to read; a definition that differs in any block, transition or option is reported.
struct DefinitionRow
{
    // Ties this row to its rows in Blocks and is also the name passed to pathOf().
    const char *file;
    const char *method;
    // A regular expression, compared as text with what the definition holds. The outer parentheses
    // of a raw literal belong to its syntax, so the pattern for page_get is /admin/page/(\w+),
    // with one group.
    const char *url;
    // Either an object that maps a name to a list of rights, or an array such as ["*"]. The form
    // matters beyond the comparison: expectedEntryBlocks() derives the expected refusal status
    // from it.
    const char *rights; // JSON of the session check's "rights"
    // Null means that "start" must not have the option at all, which differs from having it with
    // an empty string.
    const char *role; // or null
    // Where this is "user_name", blocks can refer to "&user_name", as crud_create does in the
    // "user" option of "create".
    const char *userName; // or null
};

// The rows may stand in any order, as the test sorts the file names before comparing them with
// Embedded, but each file needs exactly one row. In patterns with (?!skip$) the lookahead turns
// away just the word "skip": "skipper" still matches, because the end must follow directly. For
// /admin/config/(\w+)/(\d+) and the path /admin/config/rule/12 the groups take "rule" and "12", in
// line with the type &rest.params.1 and the id &rest.params.2 in the blocks.
const DefinitionRow Definitions[] = {
    { "crud_list.workflow", "GET", R"(/admin/config/((?!skip$)\w+))", R"({"&rest.params.1":["read"]})", nullptr,
        nullptr },
    { "crud_get.workflow", "GET", R"(/admin/config/(\w+)/(\d+))", R"({"&rest.params.1":["read"]})", nullptr, nullptr },
    { "crud_create.workflow", "POST", R"(/admin/config/((?!skip$)\w+))", R"({"&rest.params.1":["read","write"]})",
        nullptr, "user_name" },
    { "crud_modify.workflow", "PUT", R"(/admin/config/(\w+)/(\d+))", R"({"&rest.params.1":["read","write"]})", nullptr,
        "user_name" },
    { "crud_reorder.workflow", "PUT", R"(/admin/config/((?!skip$)\w+))", R"({"&rest.params.1":["read","write"]})",
        nullptr, "user_name" },
    { "crud_delete.workflow", "DELETE", R"(/admin/config/(\w+)/(\d+))", R"({"&rest.params.1":["read","write"]})",
        nullptr, "user_name" },
    { "page_get.workflow", "GET", R"(/admin/page/(\w+))", R"({"&rest.params.1":["read"]})", nullptr, nullptr },
    { "page_modify.workflow", "PUT", R"(/admin/page/(\w+))", R"({"&rest.params.1":["read","write"]})", nullptr,
        "user_name" },
    { "schema.workflow", "GET", "/admin/schema", R"(["*"])", nullptr, nullptr },
    { "schemaserial.workflow", "GET", "/admin/schema/serial", R"(["*"])", nullptr, nullptr },
    { "getschemaconfig.workflow", "GET", "/admin/schema/config", R"({"scanlog":["read"],"retention":["read"]})",
        nullptr, nullptr },
    { "default_config.workflow", "GET", "/admin/schema/default", R"(["*"])", "admin", nullptr },
    { "upgrade_config.workflow", "POST", "/admin/schema/upgrade", R"(["*"])", "admin", "user_name" },
    { "export_config.workflow", "GET", "/admin/export", R"(["*"])", "admin", nullptr },
    { "head_export_config.workflow", "HEAD", "/admin/export", R"(["*"])", "admin", nullptr },
    { "vpack_schema.workflow", "GET", "/vpack-config/1/config", R"(["*"])", nullptr, nullptr },
    { "vpack_put_schema.workflow", "PUT", "/vpack-config/1/config", R"(["*"])", nullptr, nullptr },
    { "vpack_export_config.workflow", "GET", "/vpack-config/2/config", R"(["*"])", "admin", nullptr },
    { "vpack_import_config.workflow", "PUT", "/vpack-config/2/config", R"(["*"])", "admin", "user_name" },
};

// One expected block, in a form that describe() can turn into the same JSON as a loaded
// BlockConfig. Targets name other blocks of the same file, so the rows of a file form a small
// graph: in crud_list, "list" has "reply" as default target and "error" as error target, and those
// two lead nowhere. The blocks "start" and "authenticationError" have no rows, because
// expectedEntryBlocks() adds them.
struct BlockRow
{
    // Compared with DefinitionRow::file to select the rows. A misspelt name drops the row from the
    // comparison, and the loaded block is then reported as one that was not expected.
    const char *file;
    // Has to be unique within a file and must not be one of the two entry blocks: the name becomes
    // a key of a JSON object, where a second insert replaces the first.
    const char *block;
    const char *type;
    // The order of the keys and the spacing between them do not matter, as the text is parsed. A
    // plain name such as "output":"item" is given to one block and read by a later one as "&item".
    // In the same way crud_create hands "errorMessage" to "create" and uses "&errorMessage" as the
    // body in "errorCustom".
    const char *options; // JSON object
    const char *defaultTarget; // "" for none
    const char *errorTarget; // "" for none
    // In crud_create the block "error" sends an empty errorMessage to errorGeneral and 'DB' to
    // errorDB, with errorCustom as the default target. Expressions are compared as text, so a
    // changed space inside one counts as a difference.
    const char *conditions; // JSON object of expression to target
};

// Per definition in the order a run reaches them, so the first is where "start" leads.
const BlockRow Blocks[] = {
    { "crud_list.workflow", "list", "ListItems",
        R"({"output":"items","type":"&rest.params.1","keys":"&rest.query.keys"})", "reply", "error", "{}" },
    { "crud_list.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&items"})", "", "",
        "{}" },
    { "crud_list.workflow", "error", "RestResponse",
        R"({"response.code":400,"response.body":{"err":"Failed to list items"}})", "", "", "{}" },

    { "crud_get.workflow", "get", "GetItem",
        R"({"output":"item","id":"&rest.params.2","type":"&rest.params.1","keys":"&rest.query.keys"})", "reply",
        "error", "{}" },
    { "crud_get.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&item"})", "", "", "{}" },
    { "crud_get.workflow", "error", "RestResponse", R"({"response.code":404,"response.body":{"err":"Item not found"}})",
        "", "", "{}" },

    { "crud_create.workflow", "body", "ParseJsonBody", R"({"output":"item"})", "create", "error", "{}" },
    { "crud_create.workflow", "create", "CreateItem",
        R"({"item":"&item","type":"&rest.params.1","output":"item_id","errorMessage":"errorMessage",)"
        R"("user":"&user_name"})",
        "get", "error", "{}" },
    { "crud_create.workflow", "get", "GetItem", R"({"output":"new_item","id":"&item_id","type":"&rest.params.1"})",
        "reply", "error", "{}" },
    { "crud_create.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&new_item"})", "", "",
        "{}" },
    { "crud_create.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'DB'":"errorDB"})" },
    { "crud_create.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Failed to create item"})", "", "", "{}" },
    { "crud_create.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to create item: unable to save configuration"})", "", "",
        "{}" },
    { "crud_create.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "crud_modify.workflow", "body", "ParseJsonBody", R"({"output":"modification"})", "modify", "error", "{}" },
    { "crud_modify.workflow", "modify", "ModifyItem",
        R"({"modification":"&modification","id":"&rest.params.2","type":"&rest.params.1",)"
        R"("errorMessage":"errorMessage","user":"&user_name"})",
        "get", "error", "{}" },
    { "crud_modify.workflow", "get", "GetItem", R"({"output":"item","id":"&rest.params.2","type":"&rest.params.1"})",
        "reply", "error", "{}" },
    { "crud_modify.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&item"})", "", "",
        "{}" },
    { "crud_modify.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'DB'":"errorDB",)"
        R"("%errorMessage% == '404'":"error404","%errorMessage% == 'SAME'":"errorSAME",)"
        R"("%errorMessage% == 'IMMUTABLE'":"errorImmutable","%errorMessage% == 'ERR_MAP'":"errorMap"})" },
    { "crud_modify.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Failed to modify item"})", "", "", "{}" },
    { "crud_modify.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to modify item: unable to save configuration"})", "", "",
        "{}" },
    { "crud_modify.workflow", "error404", "ErrorRestResponse",
        R"({"response.code":404,"response.body":"Item not found"})", "", "", "{}" },
    { "crud_modify.workflow", "errorSAME", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"No modification detected"})", "", "", "{}" },
    { "crud_modify.workflow", "errorImmutable", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Item cannot be changed"})", "", "", "{}" },
    { "crud_modify.workflow", "errorMap", "RestResponse", R"({"response.code":400,"response.body":"&errorMap"})", "",
        "", "{}" },
    { "crud_modify.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "crud_reorder.workflow", "body", "ParseJsonBody", R"({"output":"modification"})", "reorder", "error", "{}" },
    { "crud_reorder.workflow", "reorder", "ReorderItem",
        R"({"modification":"&modification","type":"&rest.params.1","errorMessage":"errorMessage",)"
        R"("user":"&user_name"})",
        "reply", "error", "{}" },
    { "crud_reorder.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":{"result":"Success"}})",
        "", "", "{}" },
    { "crud_reorder.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'DB'":"errorDB",)"
        R"("%errorMessage% == '404'":"error404","%errorMessage% == 'INVALID'":"errorInvalid"})" },
    { "crud_reorder.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Failed to reorder items"})", "", "", "{}" },
    { "crud_reorder.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to modify item: unable to save configuration"})", "", "",
        "{}" },
    { "crud_reorder.workflow", "error404", "ErrorRestResponse",
        R"({"response.code":404,"response.body":"Item not found"})", "", "", "{}" },
    { "crud_reorder.workflow", "errorInvalid", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Item is not orderable"})", "", "", "{}" },
    { "crud_reorder.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "crud_delete.workflow", "delete", "DeleteItem",
        R"({"id":"&rest.params.2","type":"&rest.params.1","errorMessage":"errorMessage","user":"&user_name"})", "reply",
        "error", "{}" },
    { "crud_delete.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":{"result":"Success"}})",
        "", "", "{}" },
    { "crud_delete.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'DB'":"errorDB",)"
        R"("%errorMessage% == '404'":"error404","%errorMessage% == 'IMMUTABLE'":"errorImmutable"})" },
    { "crud_delete.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Failed to delete item"})", "", "", "{}" },
    { "crud_delete.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to delete item: unable to save configuration"})", "", "",
        "{}" },
    { "crud_delete.workflow", "error404", "ErrorRestResponse",
        R"({"response.code":404,"response.body":"Item not found"})", "", "", "{}" },
    { "crud_delete.workflow", "errorImmutable", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Item cannot be changed"})", "", "", "{}" },
    { "crud_delete.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "page_get.workflow", "get", "GetPage", R"({"output":"values","id":"&rest.params.1"})", "reply", "error", "{}" },
    { "page_get.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&values"})", "", "",
        "{}" },
    { "page_get.workflow", "error", "RestResponse", R"({"response.code":404,"response.body":{"err":"Item not found"}})",
        "", "", "{}" },

    { "page_modify.workflow", "body", "ParseJsonBody", R"({"output":"values"})", "create", "error", "{}" },
    { "page_modify.workflow", "create", "ModifyPage",
        R"({"values":"&values","id":"&rest.params.1","errorMessage":"errorMessage","user":"&user_name"})", "get",
        "error", "{}" },
    { "page_modify.workflow", "get", "GetPage", R"({"output":"values","id":"&rest.params.1"})", "reply", "error",
        "{}" },
    { "page_modify.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&values"})", "", "",
        "{}" },
    { "page_modify.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'DB'":"errorDB"})" },
    { "page_modify.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Failed to modify settings"})", "", "", "{}" },
    { "page_modify.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to modify settings: unable to save configuration"})", "", "",
        "{}" },
    { "page_modify.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "schema.workflow", "getSchema", "StoreSchema", R"({"output":"schema"})", "reply", "", "{}" },
    { "schema.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&schema"})", "", "", "{}" },

    { "schemaserial.workflow", "getSchema", "StoreSchemaSerial", R"({"output":"schemaSerial"})", "reply", "", "{}" },
    { "schemaserial.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&schemaSerial"})", "",
        "", "{}" },

    { "getschemaconfig.workflow", "getSchemaConfig", "StoreSchema", R"({"output":"schema","config_only":true})",
        "reply", "", "{}" },
    { "getschemaconfig.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&schema"})", "", "",
        "{}" },

    { "default_config.workflow", "export", "StoreDefaultConfig", R"({"output":"config"})", "reply", "error", "{}" },
    { "default_config.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&config"})", "", "",
        "{}" },
    { "default_config.workflow", "error", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to retrieved default configuration"})", "", "", "{}" },

    { "upgrade_config.workflow", "body", "ParseJsonBody", R"({"output":"config"})", "upgrade", "errorJSON", "{}" },
    { "upgrade_config.workflow", "upgrade", "UpgradeConfig",
        R"({"config":"&config","errorMessage":"errorMessage","output":"upgradedConfig"})", "reply", "error", "{}" },
    { "upgrade_config.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&upgradedConfig"})",
        "", "", "{}" },
    { "upgrade_config.workflow", "errorJSON", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Unable to parse JSON body"})", "", "", "{}" },
    { "upgrade_config.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral"})" },
    { "upgrade_config.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Unable to upgrade configuration"})", "", "", "{}" },
    { "upgrade_config.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"&errorMessage"})", "", "", "{}" },

    { "export_config.workflow", "export", "ExportConfig", R"({"output":"config"})", "reply", "error", "{}" },
    { "export_config.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&config"})", "", "",
        "{}" },
    { "export_config.workflow", "error", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to export configuration"})", "", "", "{}" },

    { "head_export_config.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":{}})", "", "",
        "{}" },

    { "vpack_schema.workflow", "getSchema", "StoreSchema", R"({"output":"schema"})", "reply", "", "{}" },
    { "vpack_schema.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&schema"})", "", "",
        "{}" },

    { "vpack_put_schema.workflow", "okResponse", "RestResponse", R"({"response.code":200,"response.body":{}})", "", "",
        "{}" },

    { "vpack_export_config.workflow", "export", "ExportConfig", R"({"output":"config"})", "reply", "error", "{}" },
    { "vpack_export_config.workflow", "reply", "RestResponse", R"({"response.code":200,"response.body":"&config"})", "",
        "", "{}" },
    { "vpack_export_config.workflow", "error", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Failed to export configuration"})", "", "", "{}" },

    { "vpack_import_config.workflow", "body", "ParseJsonBody", R"({"output":"item"})", "import", "errorJSON", "{}" },
    { "vpack_import_config.workflow", "import", "ImportConfig",
        R"({"item":"&item","errorMessage":"errorMessage","user":"&user_name"})", "reply", "error", "{}" },
    { "vpack_import_config.workflow", "reply", "RestResponse",
        R"({"response.code":200,"response.body":{"result":"Successfully imported"}})", "", "", "{}" },
    { "vpack_import_config.workflow", "errorJSON", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Unable to parse JSON body"})", "", "", "{}" },
    { "vpack_import_config.workflow", "error", "Empty", "{}", "errorCustom", "",
        R"({"%errorMessage% == ''":"errorGeneral","%errorMessage% == 'SAME'":"configNotModified",)"
        R"("%errorMessage% == 'DB'":"errorDB"})" },
    { "vpack_import_config.workflow", "errorGeneral", "ErrorRestResponse",
        R"({"response.code":400,"response.body":"Unable to import new configuration"})", "", "", "{}" },
    { "vpack_import_config.workflow", "configNotModified", "RestResponse",
        R"({"response.code":304,"response.body":{}})", "", "", "{}" },
    { "vpack_import_config.workflow", "errorDB", "ErrorRestResponse",
        R"({"response.code":500,"response.body":"Unable to save new configuration"})", "", "", "{}" },
    { "vpack_import_config.workflow", "errorCustom", "ErrorRestResponse",
        R"({"response.code":406,"response.body":"&errorMessage"})", "", "", "{}" },
};

// Keeps the form of the text: ["*"] gives an array, {"scanlog":["read"]} an object. Text that does
// not parse gives a null document and ends up as an empty object without any error, so the
// literals in the tables must be valid JSON.
QJsonValue jsonValue(const char *text)
{
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// A block as the definition file reads, in one JSON object, so that a difference shows whole.
QJsonObject describe(const vek::workflow::BlockConfig &block)
{
    QJsonObject conditions;
    // Copies the map from expression to target block into JSON, so that it has the shape of the
    // conditions column in Blocks.
    for (auto it = block.transitions.cbegin(); it != block.transitions.cend(); ++it)
        conditions.insert(it.key(), it.value());
    // The keys must be the same as in the other describe(), because the two results are compared
    // as text. The order in which they are given has no influence, since QJsonObject keeps its
    // keys sorted.
    return QJsonObject { { "type", block.type }, { "default", block.defaultTarget }, { "error", block.errorTarget },
        { "conditions", conditions }, { "options", QJsonObject::fromVariantMap(block.options) } };
}

// Builds the expected side from table values. The options come as a ready object instead of text,
// because expectedEntryBlocks() computes them. An empty target stays in the result as an empty
// string and so equals a BlockConfig whose target is empty.
QJsonObject describe(const char *type, const QJsonObject &options, const char *defaultTarget, const char *errorTarget,
    const char *conditions)
{
    return QJsonObject { { "type", type }, { "default", defaultTarget }, { "error", errorTarget },
        { "conditions", jsonValue(conditions) }, { "options", options } };
}

// Gives gtest one readable line per block to print. Comparing the text is enough, since equal
// objects are written with their keys in the same order.
std::string text(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

// The session check and its refusal, which every definition has.
QJsonObject expectedEntryBlocks(const DefinitionRow &row, const char *firstBlock)
{
    // The first two options are in every "start" block; the others depend on the row. For page_get
    // nothing is added, for upgrade_config both "role" and "user_name" are.
    QJsonObject start { { "session_id", "&rest.header.apikey" }, { "rights", jsonValue(row.rights) } };
    if (row.role)
        start.insert("role", row.role);
    if (row.userName)
        start.insert("user_name", row.userName);
    // The session check leaves the status of a refused right; a refused "any right" is always 403.
    const QJsonValue code = jsonValue(row.rights).isArray() ? QJsonValue(403) : QJsonValue("&_validation.statuscode");
    // The status is a number for an array of rights and a reference for an object: schema.workflow
    // with ["*"] must answer 403, while page_get.workflow with {"&rest.params.1":["read"]} must
    // pass on &_validation.statuscode.
    const QJsonObject denied { { "response.code", code },
        { "response.body", QJsonObject { { "err", "Access denied" } } } };
    // firstBlock becomes the default target of "start", while a refused check goes to
    // "authenticationError", which leads nowhere further.
    return QJsonObject {
        { "start", describe("ValidateSession", start, firstBlock, "authenticationError", "{}") },
        { "authenticationError", describe("RestResponse", denied, "", "", "{}") },
    };
}

// Builds the expected blocks of one definition at a time and compares them with the loaded ones by
// name. Mismatches are not fatal, so the loops go on after a difference, and the two traces name
// the file and the block it belongs to.
TEST(EmbeddedWorkflows, DefinitionsReadAsIntended)
{
    WorkflowConfigurationLoader loader;
    QStringList files;
    for (const DefinitionRow &row : Definitions) {
        SCOPED_TRACE(row.file);
        // Collected to check at the end that Definitions covers the same files as Embedded.
        files << row.file;
        const WorkflowConfiguration *configuration = loader.load(pathOf(row.file));
        EXPECT_EQ(configuration->method(), row.method);
        EXPECT_EQ(configuration->url(), row.url);
        EXPECT_TRUE(configuration->internalTrigger().isEmpty());

        // Stays empty until the first row of this file is met, which the loop uses to recognize
        // that row.
        QJsonObject expected;
        for (const BlockRow &block : Blocks) {
            // The names are C strings, so == would compare addresses instead of text.
            if (qstrcmp(block.file, row.file) != 0)
                continue;
            // The first matching row is the block that "start" must lead to, so the order of the
            // rows in Blocks is part of what is tested. For crud_create that row is "body", which
            // makes "body" the expected default target of "start".
            if (expected.isEmpty())
                expected = expectedEntryBlocks(row, block.block);
            expected.insert(block.block,
                describe(block.type, jsonValue(block.options).toObject(), block.defaultTarget, block.errorTarget,
                    block.conditions));
        }
        // Names from both sides are needed: the expected ones find blocks that the definition
        // lacks, and the definition's own, added below, find blocks that no row describes.
        QStringList names = expected.keys();
        for (auto it = configuration->blocks().cbegin(); it != configuration->blocks().cend(); ++it) {
            // Names known to both sides are in the list already; without this condition they would
            // be compared and reported twice.
            if (!expected.contains(it.key()))
                names << it.key();
        }
        for (const QString &name : names) {
            SCOPED_TRACE(name.toStdString());
            const vek::workflow::BlockConfig *block = configuration->block(name);
            // A name missing on one side is compared as "no such block", so the failure shows the
            // other side's full JSON. If a definition lacks "reply", the left text is "no such
            // block" and the right one is the expected block. The pointer is null in that case and
            // must be tested before it is dereferenced.
            EXPECT_EQ(block ? text(describe(*block)) : std::string("no such block"),
                expected.contains(name) ? text(expected.value(name).toObject()) : std::string("no such block"));
        }
    }
    // The rows of Definitions are not in alphabetical order, so the names are sorted first. The
    // comparison then fails for a file without a row and also for one with two.
    files.sort();
    EXPECT_EQ(files, Embedded);
}

struct TriggerRow
{
    // Becomes part of the test's name, so it must be unique and consist only of letters, digits
    // and underscores.
    const char *name;
    // The request method in the form matchesRestTrigger() takes; the rows pair 0 with GET
    // definitions, 1 with POST, 2 with PUT, 3 with DELETE and 4 with HEAD.
    int method;
    const char *url;
    const char *expected; // the one definition that matches, or "" for none
};

// Found by argument-dependent lookup, so it must stay in the same namespace as TriggerRow. Without
// it gtest would print the bytes of the struct, which say nothing about the request.
void PrintTo(const TriggerRow &row, std::ostream *out)
{
    *out << row.name;
}

// Holds no state; TEST_P needs a fixture class that fixes the parameter type.
class EmbeddedTriggers : public ::testing::TestWithParam<TriggerRow>
{
};

// Every request below is matched by exactly the expected definition, or by none.
TEST_P(EmbeddedTriggers, MatchExactlyOneDefinition)
{
    WorkflowConfigurationLoader loader;
    QStringList matching;
    // Goes through all the names even after a match, since a second match is what the test has to
    // find.
    for (const QString &name : Embedded) {
        if (loader.load(pathOf(name))->matchesRestTrigger(GetParam().method, GetParam().url))
            matching << name;
    }
    const QString expected = QString::fromLatin1(GetParam().expected);
    // An empty text stands for an empty list, not for a list with one empty name. For "export_get"
    // the list must hold export_config.workflow alone, although head_export_config.workflow has
    // the same URL and differs in its method.
    EXPECT_EQ(matching, expected.isEmpty() ? QStringList() : QStringList { expected });
}

// The rows cover places where patterns come close to each other. "skip" is refused by the
// lookahead for both GET and POST. /admin/config/rule with and without /12 separates get from
// list, and modify from reorder. /admin/schema/serial must not be taken by the pattern
// /admin/schema as well, so matching the beginning of a path is not enough.
const TriggerRow TriggerRows[] = {
    { "list", 0, "/admin/config/rule", "crud_list.workflow" },
    { "skip_matches_nothing", 0, "/admin/config/skip", "" },
    { "get_item", 0, "/admin/config/rule/12", "crud_get.workflow" },
    { "create_skip_matches_nothing", 1, "/admin/config/skip", "" },
    { "create", 1, "/admin/config/rule", "crud_create.workflow" },
    { "modify", 2, "/admin/config/rule/12", "crud_modify.workflow" },
    { "reorder", 2, "/admin/config/rule", "crud_reorder.workflow" },
    { "delete", 3, "/admin/config/rule/12", "crud_delete.workflow" },
    { "export_get", 0, "/admin/export", "export_config.workflow" },
    { "export_head", 4, "/admin/export", "head_export_config.workflow" },
    { "schema_is_anchored", 0, "/admin/schema/serial", "schemaserial.workflow" },
    { "vpack_put", 2, "/vpack-config/1/config", "vpack_put_schema.workflow" },
    { "vpack_import", 2, "/vpack-config/2/config", "vpack_import_config.workflow" },
};

// Uses the row's name as the last part of the test name, as in
// Requests/EmbeddedTriggers.MatchExactlyOneDefinition/list, in place of a running index.
INSTANTIATE_TEST_SUITE_P(Requests, EmbeddedTriggers, ::testing::ValuesIn(TriggerRows),
    [](const ::testing::TestParamInfo<TriggerRow> &info) { return std::string(info.param.name); });

} // namespace
