// Agent task results as the core receives them: one multi-engine scan answered by 30 engines, one task result
// per engine, each in its own frame. Compares the checked parse used for peer input with protobuf's
// ParseFromArray in the same run and prints their ratio at the end.
#include "common/protocol/rest/AgentMsg.pb.h"
#include "common/protocol/rest/parsechecked.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using vek::protocol::AgentMsg;

// Also the number of messages in one iteration of every benchmark, on which the per-message
// figures rest.
constexpr int engineCount = 30;

std::vector<std::string> taskResultFrames()
{
    std::vector<std::string> frames;
    for (int i = 0; i < engineCount; ++i) {
        AgentMsg message;
        vek::protocol::AgentMsg_TaskResult *result = message.mutable_result();
        // Starting from a 12-digit number keeps the last group 12 characters long for every i, so
        // all the ids have the same length.
        result->set_task_id("6f1c2a7e-93b4-4d2e-a1c5-" + std::to_string(100000000000 + i));
        const char *hashTypes[] = { "md5", "sha1", "sha256" };
        for (const char *type : hashTypes) {
            vek::protocol::AgentMsg_TaskResult_Hash *hash = result->add_hash();
            hash->set_type(type);
            // i % 6 picks a letter from 'a' to 'f', so the value stays valid hexadecimal; engine 8
            // gets 64 times 'c'. All three types get the same length.
            hash->set_value(std::string(64, 'a' + i % 6));
        }
        vek::protocol::EngineMsg_AVMsg_ScanFileResult *scan = result->mutable_scan();
        vek::protocol::CoreMsg_Task_ScanFile_ScanId *id = scan->mutable_id();
        id->set_data("d4c1e0b2f7a94c3e8e5b6a7c9d0e1f20");
        id->set_block("scan_block_" + std::to_string(i));
        id->set_file("7c0e9d1a3b5f4e2d");
        id->set_engine("engine_" + std::to_string(i) + "_windows");
        vek::protocol::EngineMsg_AVMsg_ScanFileResult_Verdict *verdict = scan->mutable_verdict();
        // Five of the 30 engines report an infection: 0, 7, 14, 21 and 28. Their frames are longer
        // because of the description.
        verdict->set_result(i % 7 == 0 ? vek::protocol::EngineMsg_AVMsg_ScanFileResult_Verdict::INFECTED
                                       : vek::protocol::EngineMsg_AVMsg_ScanFileResult_Verdict::CLEAN);
        verdict->set_description(i % 7 == 0 ? "Trojan.Generic.1234567" : "");
        vek::protocol::EngineMsg_AVMsg_EngineProperties *engine = verdict->mutable_engine();
        engine->set_name("Engine " + std::to_string(i));
        engine->set_version("5.2." + std::to_string(i));
        engine->set_db_version("2024.05.17." + std::to_string(1000 + i));
        engine->set_db_timestamp(1715900000000ULL + i);
        engine->set_type(1);
        engine->set_engine_features("{\"heuristics\":true,\"archives\":false}");
        scan->set_duration(120 + i);
        scan->set_scan_complete(true);
        frames.push_back(message.SerializeAsString());
    }
    return frames;
}

const std::vector<std::string> &frames()
{
    // Built on the first call and kept until the program ends, so every benchmark works on the
    // same bytes and the returned reference stays valid.
    static const std::vector<std::string> data = taskResultFrames();
    return data;
}

void setPerMessage(benchmark::State &state)
{
    // One iteration covers all 30 frames. The inverted rate below divides the elapsed time by 30
    // times the iterations: 100 iterations in 3 ms give 1 microsecond per message.
    state.SetItemsProcessed(state.iterations() * engineCount);
    // Printed in seconds per message with an SI prefix ("n" = nanoseconds).
    state.counters["per_msg"]
        = benchmark::Counter(engineCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A fresh envelope per frame, as the agent channel does.
void BM_ParseChecked(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &frame : frames()) {
            AgentMsg message;
            bool ok = vek::protocol::parseChecked(message, frame.data(), frame.size());
            // Makes the result count as used, so that the compiler cannot drop the parse.
            benchmark::DoNotOptimize(ok);
        }
    }
    setPerMessage(state);
}
BENCHMARK(BM_ParseChecked);

void BM_ParseFromArray(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &frame : frames()) {
            AgentMsg message;
            // protobuf takes the length as an int; the cast is harmless for frames this small.
            bool ok = message.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
            benchmark::DoNotOptimize(ok);
        }
    }
    setPerMessage(state);
}
BENCHMARK(BM_ParseFromArray);

// Parse without the required-field check, for reference.
void BM_ParsePartialFromArray(benchmark::State &state)
{
    for (auto _ : state) {
        for (const std::string &frame : frames()) {
            AgentMsg message;
            bool ok = message.ParsePartialFromArray(frame.data(), static_cast<int>(frame.size()));
            benchmark::DoNotOptimize(ok);
        }
    }
    setPerMessage(state);
}
BENCHMARK(BM_ParsePartialFromArray);

// Serialize into a frame-sized buffer, as the channel's send does.
void BM_Serialize(benchmark::State &state)
{
    // Parsed before the timed loop, so that only sizing and writing are measured.
    std::vector<AgentMsg> messages(engineCount);
    for (int i = 0; i < engineCount; ++i)
        messages[i].ParseFromString(frames()[i]);
    // Kept across iterations: once it has held the largest frame, resizing needs no further
    // allocation.
    std::string buffer;
    for (auto _ : state) {
        for (const AgentMsg &message : messages) {
            // The size has to be known first, as SerializeToArray fails when the buffer is too
            // small.
            const size_t size = message.ByteSizeLong();
            buffer.resize(size);
            bool ok = message.SerializeToArray(buffer.data(), static_cast<int>(size));
            benchmark::DoNotOptimize(ok);
            // Exposes the buffer as well, so that the written bytes count as used and not only the
            // success flag.
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    setPerMessage(state);
}
BENCHMARK(BM_Serialize);

// Keeps the real time per iteration of every run so that main can print the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // The library calls this as results come in, which lets the times be collected without running
    // anything twice.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // Leaves out aggregates, such as the mean over repetitions, and failed runs. When a
            // name is repeated, the last run replaces the earlier ones.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                realTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        // Without this call to the base class the usual result table would not be printed.
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatio() const
    {
        // The names must match the registered functions; after a rename the ratio would silently
        // disappear.
        const auto checked = realTimes.find("BM_ParseChecked");
        const auto plain = realTimes.find("BM_ParseFromArray");
        // A filter on the command line can leave out either benchmark; then nothing is printed.
        // The last test guards the division.
        if (checked == realTimes.end() || plain == realTimes.end() || plain->second <= 0)
            return;
        // The size is that of the first frame only, one of those with an infection; the others
        // differ a little. Both times are in the same unit, so it cancels out.
        std::printf("frame size %zu bytes; checked parse / ParseFromArray = %.3f\n", frames().front().size(),
            checked->second / plain->second);
    }

private:
    std::map<std::string, double> realTimes;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the options it knows, so anything left is a mistyped one and
    // stops the program before it measures.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Only after the run, since the reporter has no times before it.
    reporter.printRatio();
    benchmark::Shutdown();
    return 0;
}
