// SizeOf, Encode and Decode of typical values, next to a deep copy and the text
// form of the same values. Every benchmark reports the message size ("bytes")
// and the heap allocations per operation ("allocs"); the Decode rows also show
// what one deep copy of the value allocates ("copy_allocs"), the most a decode
// may allocate.
//
// Encode and Decode need a fresh stream per iteration; making it is part of
// the time but not of "allocs". Serialise and Parse are the same operations
// counted as the side-by-side comparison with other serialisers counts them,
// the stream's allocations included.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <ipc2/ipc2.h>
#include <specdbi/wire.h>

#include "alloc_counter.h"
#include "typical_values.h"

namespace specdbi_bench {
namespace {

namespace ipc2 = ::trevik::proglibs::ipc2;

template <class M, class T>
void SetCounters(benchmark::State& state, const T& value, std::uint64_t allocations) {
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(M::SizeOf(value)));
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

template <class M, class T>
void SizeOf(benchmark::State& state, const T& value) {
    const AllocationScope allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(M::SizeOf(value));
    }
    SetCounters<M>(state, value, allocations.Allocations());
}

template <class M, class T>
void Encode(benchmark::State& state, const T& value) {
    const std::shared_ptr<ipc2::ConnectionHandler> connection;
    const std::shared_ptr<sdb::InterfaceBrokers> brokers;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto stream =
            std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
        const AllocationScope scope;
        M::Encode(stream, value, connection, brokers);
        allocations += scope.Allocations();
        benchmark::DoNotOptimize(stream->Bytes().data());
    }
    SetCounters<M>(state, value, allocations);
}

template <class M, class T>
void Decode(benchmark::State& state, const T& value) {
    auto encoded = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
    M::Encode(encoded, value, nullptr, nullptr);
    const std::vector<std::uint8_t> bytes(encoded->Bytes().begin(), encoded->Bytes().end());
    std::uint64_t copyAllocations = 0;
    {
        const AllocationScope scope;
        const T copy = value;
        copyAllocations = scope.Allocations();
        benchmark::DoNotOptimize(&copy);
    }
    const std::shared_ptr<ipc2::ConnectionHandler> connection;
    const std::shared_ptr<sdb::InterfaceBrokers> brokers;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        auto stream = std::make_shared<ipc2::ByteStream>(bytes);
        const AllocationScope scope;
        T decoded = M::Decode(stream, connection, brokers);
        allocations += scope.Allocations();
        benchmark::DoNotOptimize(&decoded);
    }
    SetCounters<M>(state, value, allocations);
    state.counters["copy_allocs"] = benchmark::Counter(static_cast<double>(copyAllocations));
}

// What a sender does with a value, as the side-by-side comparison counts it:
// SizeOf, a stream of exactly that size, Encode; allocations of all three.
template <class M, class T>
void Serialise(benchmark::State& state, const T& value) {
    const std::shared_ptr<ipc2::ConnectionHandler> connection;
    const std::shared_ptr<sdb::InterfaceBrokers> brokers;
    const AllocationScope allocations;
    for (auto _ : state) {
        auto stream =
            std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
        M::Encode(stream, value, connection, brokers);
        benchmark::DoNotOptimize(stream->Bytes().data());
    }
    SetCounters<M>(state, value, allocations.Allocations());
}

// What a receiver does, as the comparison counts it: a stream over a copy of
// the bytes, Decode; allocations of both.
template <class M, class T>
void Parse(benchmark::State& state, const T& value) {
    auto encoded = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
    M::Encode(encoded, value, nullptr, nullptr);
    const std::vector<std::uint8_t> bytes(encoded->Bytes().begin(), encoded->Bytes().end());
    const std::shared_ptr<ipc2::ConnectionHandler> connection;
    const std::shared_ptr<sdb::InterfaceBrokers> brokers;
    const AllocationScope allocations;
    for (auto _ : state) {
        auto stream = std::make_shared<ipc2::ByteStream>(std::vector<std::uint8_t>(bytes));
        T decoded = M::Decode(stream, connection, brokers);
        benchmark::DoNotOptimize(&decoded);
    }
    SetCounters<M>(state, value, allocations.Allocations());
}

template <class M, class T>
void Copy(benchmark::State& state, const T& value) {
    const AllocationScope allocations;
    for (auto _ : state) {
        T copy = value;
        benchmark::DoNotOptimize(&copy);
    }
    SetCounters<M>(state, value, allocations.Allocations());
}

template <class M, class T>
void Text(benchmark::State& state, const T& value) {
    const AllocationScope allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sdb::ToString<T>(value));
    }
    SetCounters<M>(state, value, allocations.Allocations());
}

// Keeps a value for the whole run; the values are made before any benchmark runs.
template <class T>
const T* Keep(T value) {
    static std::list<T> kept;
    return &kept.emplace_back(std::move(value));
}

template <class M, class T>
void Register(const std::string& name, T value) {
    const T* v = Keep(std::move(value));
    benchmark::RegisterBenchmark((name + "/SizeOf").c_str(), [v](auto& s) { SizeOf<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/Encode").c_str(), [v](auto& s) { Encode<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/Decode").c_str(), [v](auto& s) { Decode<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/Serialise").c_str(),
                                 [v](auto& s) { Serialise<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/Parse").c_str(), [v](auto& s) { Parse<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/Copy").c_str(), [v](auto& s) { Copy<M>(s, *v); });
    benchmark::RegisterBenchmark((name + "/ToString").c_str(), [v](auto& s) { Text<M>(s, *v); });
}

const bool kRegistered = [] {
    Register<sdb::EiItemMarshaller>("EiItem", TypicalEiItem());
    Register<sdb::TestMarshaller>("Test", TypicalTest());
    Register<sdb::ErrorMarshaller>("Error", TypicalError());
    Register<sdb::EiItemsMarshaller>("EiItems200", TypicalEiItems(200));
    Register<sdb::EiItemsMarshaller>("EiItems2000", TypicalEiItems(2000));
    return true;
}();

}  // namespace
}  // namespace specdbi_bench
