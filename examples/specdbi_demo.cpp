// specdbi demo: serves the in-memory demo database in this process, connects to
// it as a client would and makes every session query, printing each call and the
// text form of its result.
#include <specdbi/specdbi.h>

#include <cstddef>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "specdb_server/database.h"
#include "specdb_server/server.h"

namespace {

namespace specdbi = trevik::iface::specdbi;
using specdbi::IServerSession;

std::string Arg(const std::string& text) {
    return '"' + text + '"';
}
std::string Arg(specdbi::Scope scope) {
    return specdbi::ToString<specdbi::Scope>(scope);
}
std::string Arg(const specdbi::SpecdbTypeMask& mask) {
    return specdbi::ToString<specdbi::SpecdbTypeMask>(mask);
}

template <class... Args>
std::string ArgList(const Args&... args) {
    std::string list;
    ((list += (list.empty() ? "" : ", ") + Arg(args)), ...);
    return list;
}

template <class T>
void PrintResult(const T& value) {
    std::cout << specdbi::ToString<T>(value) << '\n';
}

void PrintResult(const std::string& text) {
    std::cout << '"' << text << "\"\n";
}

// A list: its size on the call's line, then one record per line.
template <class R>
void PrintResult(const std::vector<R>& records) {
    std::cout << records.size() << (records.size() == 1 ? " record" : " records") << '\n';
    for (const R& record : records) {
        std::cout << "      " << record << '\n';
    }
}

// Makes queries on a session and prints one line per call:
//   operation(arguments) -> result
class QueryPrinter {
  public:
    explicit QueryPrinter(IServerSession& session) : session_(session) {}

    template <class R, class... Params, class... Args>
    R run(const char* name, R (IServerSession::*operation)(Params...), const Args&... args) {
        R result = (session_.*operation)(args...);
        std::cout << "  " << name << '(' << ArgList(args...) << ") -> ";
        PrintResult(result);
        called_.insert(name);
        return result;
    }

    static void heading(const char* title) { std::cout << "\n== " << title << " ==\n"; }
    static void note(const char* text) { std::cout << "  # " << text << '\n'; }

    std::size_t operationsCalled() const { return called_.size(); }

  private:
    IServerSession& session_;
    std::set<std::string> called_;
};

void QueryEngineInformation(QueryPrinter& q) {
    QueryPrinter::heading("Engine-information items");
    q.run("getFilteredEiItems", &IServerSession::getFilteredEiItems, specdbi::SCOPE_EKOM);
    q.run("getFilteredEiItems", &IServerSession::getFilteredEiItems, specdbi::SCOPE_SERVICE);
    q.run("getEiItemByTechMri", &IServerSession::getEiItemByTechMri, "10.2.1", "1.1.1");
    QueryPrinter::note("an unknown MRI gives a default record");
    q.run("getEiItemByTechMri", &IServerSession::getEiItemByTechMri, "99.9.9", "9.9.9");
    QueryPrinter::note("the tray 1 media type, found through its second service MRI");
    q.run("getEiItemBySrvcMri", &IServerSession::getEiItemBySrvcMri, "1.2.9", "");
    q.run("getEiItemBySrvcMriAndCsn", &IServerSession::getEiItemBySrvcMriAndCsn, "1.3.3",
          "CSN-2002");
    q.run("getUsageCounter", &IServerSession::getUsageCounter, "10.2.7", "1.1.7");
    QueryPrinter::note("a parameter is no counter: a default record");
    q.run("getUsageCounter", &IServerSession::getUsageCounter, "10.2.1", "1.1.1");
    q.run("isEiItemCsnImplemented", &IServerSession::isEiItemCsnImplemented, "1.2.1", "CSN-1002");
    q.run("isEiItemCsnImplemented", &IServerSession::isEiItemCsnImplemented, "1.2.1", "CSN-9999");
}

void QueryTests(QueryPrinter& q) {
    QueryPrinter::heading("Service tests");
    q.run("getTests", &IServerSession::getTests, specdbi::SCOPE_SERVICE);
    q.run("getTest", &IServerSession::getTest, "10.4.40", "1.3.40");
    q.run("getTestBySrvcMriAndCsn", &IServerSession::getTestBySrvcMriAndCsn, "1.1.30", "CSN-5002");
    q.run("isTestImplemented", &IServerSession::isTestImplemented, "10.3.20", "1.2.20");
    q.run("isTestCsnImplemented", &IServerSession::isTestCsnImplemented, "1.2.20", "CSN-5001");
    q.run("getPrecondition", &IServerSession::getPrecondition, "10.2.30", "1.1.30");
    q.run("getPrecondition", &IServerSession::getPrecondition, "99.9.9", "9.9.9");
}

void QueryErrors(QueryPrinter& q) {
    QueryPrinter::heading("Errors");
    q.run("getErrors", &IServerSession::getErrors);
    q.run("getErrorsSorted", &IServerSession::getErrorsSorted);
    q.run("getErrorByTechnicalMriAndId", &IServerSession::getErrorByTechnicalMriAndId, "10.3.51",
          "E_TRAY1_JAM");
    q.run("getErrorByTechnicalMri", &IServerSession::getErrorByTechnicalMri, "10.2.50", "1.1.50");
    q.run("getErrorDescription", &IServerSession::getErrorDescription, "CSN-7002");
    q.run("getErrorDescription", &IServerSession::getErrorDescription, "CSN-0000");
    q.run("isErrorImplemented", &IServerSession::isErrorImplemented, "10.4.52", "1.3.52");
}

void QueryServiceTree(QueryPrinter& q) {
    using namespace specdbi;
    QueryPrinter::heading("Service tree");

    SpecdbTypeMask everything;
    for (SpecdbType type :
         {SPECDBTYPE_RESOURCE, SPECDBTYPE_INPUT_TEST, SPECDBTYPE_OUTPUT_TEST,
          SPECDBTYPE_SPECIAL_TEST, SPECDBTYPE_ADJUSTMENT_TEST, SPECDBTYPE_INFO_TEST,
          SPECDBTYPE_PARAMETER, SPECDBTYPE_USAGE_COUNTER, SPECDBTYPE_MAINTENANCE_COUNTER}) {
        everything.push_back(type);
    }
    SpecdbTypeMask settings;
    settings.push_back(SPECDBTYPE_PARAMETER);
    settings.push_back(SPECDBTYPE_USAGE_COUNTER);

    QueryPrinter::note("the whole tree as R&D sees it");
    q.run("getTreePart", &IServerSession::getTreePart, "", everything, SCOPE_RD);
    QueryPrinter::note("parameters and usage counters below the fuser, for a service engineer");
    q.run("getTreePart", &IServerSession::getTreePart, "1.1", settings, SCOPE_SERVICE);
    q.run("getSpecdbItemBySrvcMriAndCsn", &IServerSession::getSpecdbItemBySrvcMriAndCsn, "1.2.20",
          "CSN-5001");
    q.run("getServiceMri", &IServerSession::getServiceMri, "10.4.3");
    q.run("getServiceMri", &IServerSession::getServiceMri, "99.9.9");
}

// The number of operations of IServerSession; the demo checks that it made each.
constexpr std::size_t kSessionOperations = 21;

int RunDemo() {
    std::cout << "specdbi " << specdbi::kInterfaceVersion
              << " demo: a spec-database server and its client in one process\n";

    QueryPrinter::heading("Server");
    auto database =
        std::make_shared<const specdb_demo::SpecDatabase>(specdb_demo::MakeDemoDatabase());
    std::cout << "  database: " << database->resources.size() << " resources, "
              << database->items.size() << " engine-information items, " << database->tests.size()
              << " tests, " << database->errors.size() << " errors\n";
    specdb_demo::SpecdbServer::Register(std::make_shared<specdb_demo::SpecdbServer>(database));
    std::cout << "  SpecdbServer::Register done\n";

    std::size_t called = 0;
    {
        QueryPrinter::heading("Client");
        const std::shared_ptr<specdbi::ISpecdbi> root = specdbi::ISpecdbi::Connect();
        if (!root) {
            std::cerr << "specdbi_demo: the server did not answer the connection\n";
            specdbi::ISpecdbi::UnregisterServer();
            return 1;
        }
        std::cout << "  ISpecdbi::Connect() -> "
                  << specdbi::ToString<std::shared_ptr<specdbi::ISpecdbi>>(root) << '\n';
        const std::shared_ptr<IServerSession> session = root->registerClient("service-tool");
        std::cout << "  registerClient(\"service-tool\") -> "
                  << specdbi::ToString<std::shared_ptr<IServerSession>>(session) << '\n';

        QueryPrinter q(*session);
        QueryEngineInformation(q);
        QueryTests(q);
        QueryErrors(q);
        QueryServiceTree(q);
        called = q.operationsCalled();

        QueryPrinter::heading("Shutdown");
    }  // the session and root proxies release their server objects here
    std::cout << "  released the session and the root object\n";
    specdbi::ISpecdbi::UnregisterServer();
    std::cout << "  ISpecdbi::UnregisterServer() done\n";
    std::cout << "  called " << called << " of " << kSessionOperations << " session operations\n";
    return called == kSessionOperations ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return RunDemo();
    } catch (const std::exception& e) {
        std::cerr << "specdbi_demo: " << e.what() << '\n';
        return 1;
    }
}
