// In-process round trips through a session proxy and its stub: calls per
// second (items_per_second) and latency (time per iteration) of a small
// operation and of one that returns 200 engine-information items, with the
// heap allocations of one call.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <specdbi/specdbi.h>

#include "alloc_counter.h"

namespace {

namespace specdbi = trevik::iface::specdbi;

// Measures calls made through a session obtained by connecting to a server registered in this same
// process. The first use of Session() registers the server and connects; both benchmarks then
// share that session through RoundTrips, which warms up, times the loop and derives allocations
// per call. As the allocation counter covers the whole process, the figure includes what the
// serving side allocates.
constexpr int kLargeListSize = 200;

// The number is worked into most of the strings, so items differ: n = 7 gives "10.2.7", "EI-7" and
// "P-7".
specdbi::EiItem TypicalItem(int n) {
    const std::string id = std::to_string(n);
    specdbi::EiItem item;
    item.setTechnicalMri("10.2." + id);
    item.setServiceMri("1.1." + id);
    item.setId("EI-" + id);
    item.setName("Fuser temperature, zone " + id);
    item.setInfoType(specdbi::INFOTYPE_PARAMETER);
    item.setResourceType("FUSER");
    item.setLongDescription("Temperature set point of the fuser in zone " + id);
    item.setCsn("CSN-" + id);
    item.setEiDataList(
        {specdbi::EiData("T" + id, 1, specdbi::NumericValue("0", "220", 180), std::nullopt)});
    item.setPartInfo(specdbi::PartInfo("Fuser unit", "P-" + id));
    item.setValue("180");
    item.setPossibleMris({specdbi::MriTuple("10.9." + id, "1.9." + id)});
    return item;
}

// Answers the two measured operations from prepared values.
class BenchSession : public specdbi::ServerSessionDefault {
  public:
    // The list is built once, up front, so that a measured call pays for returning the items but
    // not for making them.
    BenchSession() {
        for (int n = 0; n < kLargeListSize; ++n) {
            items_.push_back(TypicalItem(n));
        }
    }
    bool isTestImplemented(const std::string&, const std::string&) override { return true; }
    specdbi::EiItems getFilteredEiItems(specdbi::Scope) override { return items_; }

  private:
    specdbi::EiItems items_;
};

class BenchRoot : public specdbi::SpecdbiDefault {
  public:
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string&) override {
        return session_;
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override { return session_; }

  private:
    std::shared_ptr<specdbi::IServerSession> session_ = std::make_shared<BenchSession>();
};

// One server and one connected session for the whole program.
struct Connected {
    Connected() {
        // Registration comes before Connect(), which needs a server to reach.
        specdbi::ISpecdbi::RegisterServer(std::make_shared<BenchRoot>());
        root = specdbi::ISpecdbi::Connect();
        session = root->registerClient("bench");
    }
    ~Connected() {
        // The session and then the root are let go before the server is unregistered, the reverse
        // of the order they were made in.
        session.reset();
        root.reset();
        specdbi::ISpecdbi::UnregisterServer();
    }
    std::shared_ptr<specdbi::ISpecdbi> root;
    std::shared_ptr<specdbi::IServerSession> session;
};

specdbi::IServerSession& Session() {
    // A function-local static is built on first call and destroyed at normal program exit, so
    // repeated runs of a benchmark reuse one connection.
    static Connected connected;
    return *connected.session;
}

template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
    specdbi::IServerSession& session = Session();
    call(session);  // warm up
    // Starts after the set-up and the warm-up call, which keeps their one-time allocations out of
    // the result.
    const specdbi_bench::AllocationScope allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(call(session));
    }
    state.SetItemsProcessed(state.iterations());
    // The casts keep the fraction: 2500 allocations over 1000 iterations report 2.5, where integer
    // division would give 2.
    state.counters["allocs/call"] = benchmark::Counter(
        static_cast<double>(allocations.Allocations()) / static_cast<double>(state.iterations()));
}

void BM_RemoteIsTestImplemented(benchmark::State& state) {
    // Both arguments are made once and captured by reference, so building them is not part of a
    // measured call.
    const std::string technicalMri = "10.3.20";
    const std::string serviceMri = "1.2.20";
    RoundTrips(state, [&](specdbi::IServerSession& session) {
        return session.isTestImplemented(technicalMri, serviceMri);
    });
}
BENCHMARK(BM_RemoteIsTestImplemented);

void BM_RemoteGetFilteredEiItems200(benchmark::State& state) {
    RoundTrips(state, [](specdbi::IServerSession& session) {
        // Only the size leaves the lambda; the returned list is destroyed inside it, so freeing
        // the items counts towards the time.
        return session.getFilteredEiItems(specdbi::SCOPE_SERVICE).size();
    });
}
BENCHMARK(BM_RemoteGetFilteredEiItems200);

}  // namespace
