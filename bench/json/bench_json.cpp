// Parsing JSON text: ParseJson, which the tool and the demo server read their
// input with, beside nlohmann-json's own Json::parse, whose objects search
// their keys on every insertion. An object of many keys shows the difference
// in growth; 200 typical items (the size of a large reply) show what the
// common case costs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <specdbi/json.h>

#include "../typical_values.h"

namespace {

namespace sdb = ::trevik::iface::specdbi;

// {"key-0":0,"key-1":1,...}
std::string ObjectOfKeys(std::int64_t count) {
    std::string text = "{";
    for (std::int64_t i = 0; i < count; ++i) {
        text += (i == 0 ? "\"key-" : ",\"key-") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

void SetCounters(benchmark::State& state, const std::string& text) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}

void BM_ParseJsonObjectOfKeys(benchmark::State& state) {
    const std::string text = ObjectOfKeys(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdb::ParseJson(text));
    }
    SetCounters(state, text);
}
BENCHMARK(BM_ParseJsonObjectOfKeys)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond);

void BM_NlohmannParseObjectOfKeys(benchmark::State& state) {
    const std::string text = ObjectOfKeys(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdb::Json::parse(text));
    }
    SetCounters(state, text);
}
BENCHMARK(BM_NlohmannParseObjectOfKeys)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 16)
    ->Unit(benchmark::kMillisecond);

const std::string& TypicalItemsText() {
    static const std::string text = sdb::ToJson(specdbi_bench::TypicalEiItems(200)).dump();
    return text;
}

void BM_ParseJsonTypicalItems200(benchmark::State& state) {
    const std::string& text = TypicalItemsText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdb::ParseJson(text));
    }
    SetCounters(state, text);
}
BENCHMARK(BM_ParseJsonTypicalItems200)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseTypicalItems200(benchmark::State& state) {
    const std::string& text = TypicalItemsText();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdb::Json::parse(text));
    }
    SetCounters(state, text);
}
BENCHMARK(BM_NlohmannParseTypicalItems200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
