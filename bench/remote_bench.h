// What the benchmarks of calls across processes share: the server's session
// (answering the two measured operations), per-call latencies reported as
// p50, p99 and calls per second, kept for a summary of ratios at the end, and
// the server processes and raw ping-pong peers they start of themselves.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/specdbi.h>

#include "typical_values.h"

extern char** environ;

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

// ------------------------------------------------------------------ processes and sockets

inline bool ReadFully(int fd, void* into, std::size_t n) {
    auto* at = static_cast<char*>(into);
    while (n > 0) {
        const ssize_t got = ::recv(fd, at, n, 0);
        if (got <= 0) {
            return false;
        }
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

inline bool WriteFully(int fd, const void* from, std::size_t n) {
    const auto* at = static_cast<const char*>(from);
    while (n > 0) {
        const ssize_t sent = ::send(fd, at, n, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        at += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Serves one raw ping-pong client: it first says the request and reply
// sizes (two 4-byte words), then gets a reply of its size for every request.
inline void ServeRawClient(int fd) {
    std::uint32_t sizes[2];
    if (ReadFully(fd, sizes, sizeof sizes)) {
        std::vector<char> request(sizes[0]);
        std::vector<char> reply(sizes[1], 'r');
        while (ReadFully(fd, request.data(), request.size()) &&
               WriteFully(fd, reply.data(), reply.size())) {
        }
    }
    ::close(fd);
}

inline std::string Self() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// A server process of this program, stopped (its standard input closed) at
// exit; it says "ready", or "ready PORT", when it listens.
class Server {
  public:
    explicit Server(std::vector<std::string> args) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = Self();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            std::abort();
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        std::string line;
        char c = 0;
        pollfd wait{out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&wait, 1, 10000) > 0 &&
               ::read(out[0], &c, 1) == 1) {
            line += c;
        }
        if (line.rfind("ready", 0) != 0) {
            std::cerr << "the bench server did not start\n";
            std::abort();
        }
        port_ = std::atoi(line.c_str() + 5);
        output_ = out[0];
    }
    ~Server() {
        ::close(input_);
        ::close(output_);
        ::waitpid(pid_, nullptr, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int Port() const { return port_; }

    // Writes `question` as a line to the server and returns the line it
    // answers (empty when it answers nothing within 10 s).
    std::string Ask(const std::string& question) const {
        const std::string line = question + "\n";
        if (!WriteAll(input_, line.data(), line.size())) {
            return {};
        }
        std::string answer;
        char c = 0;
        pollfd wait{output_, POLLIN, 0};
        while (::poll(&wait, 1, 10000) > 0 && ::read(output_, &c, 1) == 1 && c != '\n') {
            answer += c;
        }
        return answer;
    }

  private:
    static bool WriteAll(int fd, const char* from, std::size_t n) {
        while (n > 0) {
            const ssize_t written = ::write(fd, from, n);
            if (written <= 0) {
                return false;
            }
            from += written;
            n -= static_cast<std::size_t>(written);
        }
        return true;
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int port_ = 0;
};

// A watcher attached to the server for as long as it lives, reading its
// events as they come on a thread of its own. Attaching throws as
// ipc2::Watcher::Attach does.
class AttachedWatcher {
  public:
    explicit AttachedWatcher(const trevik::proglibs::ipc2::TransportOptions& options = {})
        : watcher_(trevik::proglibs::ipc2::Watcher::Attach("SPECDBI", options)), reader_([this] {
              std::vector<trevik::proglibs::ipc2::WatchEvent> events;
              while (!done_.load() && watcher_->Next(events, std::chrono::milliseconds(50))) {
              }
          }) {}
    ~AttachedWatcher() {
        done_.store(true);
        reader_.join();
    }
    AttachedWatcher(const AttachedWatcher&) = delete;
    AttachedWatcher& operator=(const AttachedWatcher&) = delete;

  private:
    std::unique_ptr<trevik::proglibs::ipc2::Watcher> watcher_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

}  // namespace specdbi_bench
