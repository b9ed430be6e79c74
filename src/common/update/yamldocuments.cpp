#include "common/update/yamldocuments.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

namespace vek::update {

namespace {

// Notes where each document starts; nothing else of the events is kept.
class DocumentStarts : public YAML::EventHandler
{
public:
    YAML::Mark start;

    void OnDocumentStart(const YAML::Mark &mark) override { start = mark; }
    void OnDocumentEnd() override { }
    void OnNull(const YAML::Mark &, YAML::anchor_t) override { }
    void OnAlias(const YAML::Mark &, YAML::anchor_t) override { }
    void OnScalar(const YAML::Mark &, const std::string &, YAML::anchor_t, const std::string &) override { }
    void OnSequenceStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override {
    }
    void OnSequenceEnd() override { }
    void OnMapStart(const YAML::Mark &, const std::string &, YAML::anchor_t, YAML::EmitterStyle::value) override { }
    void OnMapEnd() override { }
};

// A document that starts where the one before it started has consumed nothing: the parser is stuck.
void checkProgress(const std::string &text)
{
    std::istringstream input(text);
    YAML::Parser parser(input);
    DocumentStarts handler;
    bool first = true;
    YAML::Mark previous;
    while (parser.HandleNextDocument(handler)) {
        if (!first && handler.start.pos == previous.pos)
            throw YAML::ParserException(handler.start, "no document can start here");
        previous = handler.start;
        first = false;
    }
}

// Only a flow indicator or an explicit key ("?") becomes a token that no document begins with. Without any
// of these characters, wherever they stand, the parser cannot get stuck, and the event pass (a third of
// the load's time on a large descriptor) is left out.
bool mayGetStuck(const QByteArray &text)
{
    for (const char c : { ',', '?', '[', ']', '{', '}' }) {
        if (text.contains(c))
            return true;
    }
    return false;
}

} // namespace

std::vector<YAML::Node> loadYamlDocuments(const QByteArray &text)
{
    const std::string input = text.toStdString();
    if (mayGetStuck(text))
        checkProgress(input);
    return YAML::LoadAll(input);
}

} // namespace vek::update
