/*
 * Turns a message into log text in three steps: copy it, overwrite credential values in the copy
 * at every depth, then print the copy with a printer that shows bytes fields as a length. The
 * caller's message is never changed.
 */
#include "common/communication/messagetext.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <QStringList>

#include <memory>

namespace vek::communication {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool isCredentialHeader(const std::string &key)
{
    // Compared trimmed and without regard to case, so " Cookie " matches too.
    static const QStringList names { "apikey", "authorization", "cookie", "set-cookie", "proxy-authorization" };
    return names.contains(QString::fromStdString(key).trimmed(), Qt::CaseInsensitive);
}

// Headers and query pairs are messages with the string fields "key" and "value".
void maskCredentials(Message &message)
{
    const auto *descriptor = message.GetDescriptor();
    const Reflection *reflection = message.GetReflection();
    const FieldDescriptor *key = descriptor->FindFieldByName("key");
    const FieldDescriptor *value = descriptor->FindFieldByName("value");
    // The types are checked before the values are read, since protobuf reflection aborts on a
    // getter that does not suit the field. An unset value stays unset instead of showing as "***".
    if (key && value && !key->is_repeated() && !value->is_repeated() && key->type() == FieldDescriptor::TYPE_STRING
        && value->type() == FieldDescriptor::TYPE_STRING && reflection->HasField(message, value)
        && isCredentialHeader(reflection->GetString(message, key)))
        reflection->SetString(&message, value, "***");

    // ListFields returns only fields that are set, so the Mutable calls below reach existing
    // submessages and add no empty ones to the text.
    std::vector<const FieldDescriptor *> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor *field : fields) {
        if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
            continue;
        if (field->is_repeated()) {
            for (int i = 0, n = reflection->FieldSize(message, field); i < n; ++i)
                maskCredentials(*reflection->MutableRepeatedMessage(&message, field, i));
        } else {
            maskCredentials(*reflection->MutableMessage(&message, field));
        }
    }
}

class LengthOfBytesPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter
{
public:
    // A value of three bytes prints as <3 bytes>, whatever it contains.
    void PrintBytes(const std::string &value, google::protobuf::TextFormat::BaseTextGenerator *generator) const override
    {
        generator->PrintString("<" + std::to_string(value.size()) + " bytes>");
    }
};

} // namespace

QString messageDebugText(const Message &message)
{
    // New() gives an empty message of the same concrete type, which CopyFrom requires.
    std::unique_ptr<Message> copy(message.New());
    copy->CopyFrom(message);
    maskCredentials(*copy);
    google::protobuf::TextFormat::Printer printer;
    // The printer takes ownership of the value printer and deletes it.
    printer.SetDefaultFieldValuePrinter(new LengthOfBytesPrinter);
    std::string text;
    printer.PrintToString(*copy, &text);
    return QString::fromStdString(text);
}

} // namespace vek::communication
