#pragma once

#include <QLatin1String>
#include <QVariantList>
#include <QVariantMap>

// Keys and look-ups shared by the workflow pre-processors; internal to this folder.
namespace vek::core::workflowform {

constexpr QLatin1String KeyName("name");
constexpr QLatin1String KeyMutable("mutable");
constexpr QLatin1String KeyWorkflow("workflow");
constexpr QLatin1String KeyDefault("default");
constexpr QLatin1String KeyOptionValues("option_values");
constexpr QLatin1String KeyWorkflowUi("workflow_ui");
constexpr QLatin1String KeyId("id");
constexpr QLatin1String KeyFields("fields");

// "mutable" absent counts as true.
bool isMutable(const QVariantMap &item);
// The "default" member of the item's workflow; absent counts as false.
bool usesDefaultWorkflow(const QVariantMap &item);

// Index of the first element whose "id" equals id (case-sensitive), or -1.
qsizetype indexOfId(const QVariantList &list, const QString &id);

// A page of an item's option form, looked up by its id, to be changed and written back.
class FormPage
{
public:
    FormPage(const QVariantMap &item, const QString &pageKey);

    // The first page with the key was found and is not empty.
    bool found() const { return !m_page.isEmpty(); }
    QVariantMap &page() { return m_page; }
    QVariantList fields() const { return m_page.value(KeyFields).toList(); }
    // Puts the page back at its place in the form and the form into the item.
    void writeBack(QVariantMap *item);

private:
    QVariantList m_form;
    qsizetype m_index = -1;
    QVariantMap m_page;
};

} // namespace vek::core::workflowform
