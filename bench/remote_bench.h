// What the benchmarks of calls across processes share: the server's session
// (answering the two measured operations), and per-call latencies reported as
// p50, p99 and calls per second, kept for a summary of ratios at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <specdbi/specdbi.h>

#include "typical_values.h"

namespace specdbi_bench {

inline constexpr int kListSize = 200;

// Answers the two measured operations; the rest answer defaults.
class BenchSession final : public sdb::ServerSessionDefault {
  public:
    BenchSession() : items_(TypicalEiItems(kListSize)) {}
    bool isTestImplemented(const std::string&, const std::string&) override { return true; }
    sdb::EiItems getFilteredEiItems(sdb::Scope) override { return items_; }

  private:
    sdb::EiItems items_;
};

class BenchRoot final : public sdb::SpecdbiDefault {
  public:
    std::shared_ptr<sdb::IServerSession> registerClient(const std::string&) override {
        return session_;
    }
    std::shared_ptr<sdb::IServerSession> getServer() override { return session_; }

  private:
    std::shared_ptr<sdb::IServerSession> session_ = std::make_shared<BenchSession>();
};

struct Figures {
    double p50 = 0;
    double p99 = 0;
    double callsPerSecond = 0;
};

// The figures of every benchmark run, by name ("BM_x/real_time/threads:8").
struct AllFigures {
    std::mutex mutex;
    std::map<std::string, Figures> byName;

    Figures Of(const std::string& name) {
        std::lock_guard lock(mutex);
        return byName[name];
    }
};

inline AllFigures& Recorded() {
    static AllFigures figures;
    return figures;
}

// Latencies of every call of one thread, reported as p50/p99 (averaged over
// threads) and calls per second (summed over threads).
class Latencies {
  public:
    using Clock = std::chrono::steady_clock;

    Latencies(benchmark::State& state, std::string name)
        : state_(state),
          name_(std::move(name) + "/real_time/threads:" + std::to_string(state.threads())) {
        samples_.reserve(1 << 16);
        // Google Benchmark runs a benchmark more than once to settle its
        // iteration count; the figures are those of the last run. Every
        // thread is still before the loop's start barrier here.
        if (state.thread_index() == 0) {
            std::lock_guard lock(Recorded().mutex);
            Recorded().byName[name_] = Figures{};
        }
    }
    Latencies(const Latencies&) = delete;
    Latencies& operator=(const Latencies&) = delete;

    void Add(Clock::duration d) {
        samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
    }

    ~Latencies() {
        if (samples_.empty()) {
            return;
        }
        std::sort(samples_.begin(), samples_.end());
        const double p50 = samples_[samples_.size() / 2];
        const double p99 = samples_[std::min(samples_.size() - 1, samples_.size() * 99 / 100)];
        state_.counters["p50_us"] = benchmark::Counter(p50, benchmark::Counter::kAvgThreads);
        state_.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
        state_.counters["calls/s"] = benchmark::Counter(static_cast<double>(state_.iterations()),
                                                        benchmark::Counter::kIsRate);
        std::lock_guard lock(Recorded().mutex);
        Figures& f = Recorded().byName[name_];
        const double threads = state_.threads();
        f.p50 += p50 / threads;
        f.p99 += p99 / threads;
    }

  private:
    benchmark::State& state_;
    std::string name_;
    std::vector<double> samples_;
};

// Runs `call` once to warm up, then once per iteration, timing each.
template <class Call>
void Measure(benchmark::State& state, const char* name, Call call) {
    call();
    Latencies latencies(state, name);
    for (auto _ : state) {
        const auto start = Latencies::Clock::now();
        benchmark::DoNotOptimize(call());
        latencies.Add(Latencies::Clock::now() - start);
    }
}

// Keeps the calls per second of every run, for the summary.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto it = run.counters.find("calls/s");
            if (it != run.counters.end()) {
                std::lock_guard lock(Recorded().mutex);
                Recorded().byName[run.benchmark_name()].callsPerSecond = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace specdbi_bench
