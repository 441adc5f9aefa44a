// specdbi demo: starts the demo server as a process of its own, connects to it
// as a service tool would and makes every session query, printing each call
// and the text form of its result, then stops the server.
#include <specdbi/specdbi.h>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// ServerProcess finds the server program beside this one, spawns it and waits on a pipe for its
// "ready" line; only then does RunDemo connect and register a client. QueryPrinter runs each query
// through a pointer to a member of IServerSession, prints it and remembers its name, so that the
// end of the run can tell whether all operations were made. The proxies must go before the server
// is stopped, which the block in RunDemo sees to. The exit status is 0 only when all operations
// were called and the server exited cleanly.
extern char** environ;

namespace {

namespace specdbi = trevik::iface::specdbi;
using specdbi::IServerSession;

// The quotes keep an empty argument visible, as "".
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
    // The fold over the comma operator runs left to right, and the separator is added only once
    // the list has text. Even an empty string argument adds its two quotes, so the test for an
    // empty list holds. No arguments give "".
    std::string list;
    ((list += (list.empty() ? "" : ", ") + Arg(args)), ...);
    return list;
}

// The general case. A std::string takes the non-template overload below, and a std::vector the
// more specialised template.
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
    // Keeps only a reference: the session must outlive the printer.
    explicit QueryPrinter(IServerSession& session) : session_(session) {}

    // Params comes from the member pointer and Args from the values passed, as two separate packs.
    // A literal such as "10.2.1" can therefore differ in type from the std::string parameter and
    // is converted at the call; one shared pack would fail to deduce.
    template <class R, class... Params, class... Args>
    R run(const char* name, R (IServerSession::*operation)(Params...), const Args&... args) {
        // The call comes before any printing, so an exception leaves no half-written line and the
        // operation is not counted.
        R result = (session_.*operation)(args...);
        std::cout << "  " << name << '(' << ArgList(args...) << ") -> ";
        PrintResult(result);
        called_.insert(name);
        return result;
    }

    static void heading(const std::string& title) { std::cout << "\n== " << title << " ==\n"; }
    static void note(const char* text) { std::cout << "  # " << text << '\n'; }

    std::size_t operationsCalled() const { return called_.size(); }

  private:
    IServerSession& session_;
    std::set<std::string> called_;
};

// The four query groups add 6, 6, 6 and 3 different operations, 21 in all. Removing the last call
// of an operation from any group makes the demo exit with 1.
void QueryEngineInformation(QueryPrinter& q) {
    QueryPrinter::heading("Engine-information items");
    q.run("getFilteredEiItems", &IServerSession::getFilteredEiItems, specdbi::SCOPE_EKOM);
    // The scopes rise from SCOPE_EKOM to SCOPE_SERVICE, so this list also takes in what the first
    // one showed.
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
    // A CSN without an error gives an empty text, printed as "".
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
    // SCOPE_RD is the highest access level, so the scope hides nothing here.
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

// The demo server, started beside this program and stopped at the end.
class ServerProcess {
  public:
    // Returns once the server has said "ready", closed its output or stayed silent for ten
    // seconds; Ready() tells the first case from the others. It throws only when no child was
    // started.
    ServerProcess() {
        char self[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string program = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
        // "/opt/bin/specdbi_demo" becomes "/opt/bin/specdbi_demo_server". With an empty path rfind
        // gives npos, npos + 1 wraps to 0 and the bare name is left, which posix_spawn looks for
        // in the current directory, not in PATH.
        program = program.substr(0, program.rfind('/') + 1) + "specdbi_demo_server";

        int out[2];
        // Close-on-exec keeps both pipe ends out of the server; the copy that adddup2 makes as
        // descriptor 1 lacks the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char* argv[] = {program.data(), nullptr};
        const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        // While this process held the write end, a server that died early would never bring an end
        // of output, and the loop below would wait out its timeout.
        close(out[1]);
        if (failed != 0) {
            // The destructor does not run for a constructor that throws, so the read end is closed
            // by hand.
            close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        // Its "ready" line, or the end of its output when it could not start.
        std::string said;
        pollfd wait{out[0], POLLIN, 0};
        char buffer[64];
        // The text is collected because "ready" may arrive in pieces, such as "rea" and then "dy".
        // The 10000 ms apply to each wait, not to the whole start.
        while (said.find("ready") == std::string::npos && poll(&wait, 1, 10000) > 0) {
            const ssize_t got = read(out[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            said.append(buffer, static_cast<std::size_t>(got));
        }
        close(out[0]);
        ready_ = said.find("ready") != std::string::npos;
    }

    // Covers the early returns and exceptions in RunDemo. The check matters after Stop() too,
    // since kill with -1 would signal every process this user may signal.
    ~ServerProcess() {
        if (pid_ > 0) {
            Stop();
        }
    }

    bool Ready() const { return ready_; }
    pid_t Pid() const { return pid_; }

    // Stops it with SIGTERM; true when it exited cleanly.
    bool Stop() {
        // SIGTERM ends the server's sigwait; it then unregisters and returns 0. waitpid blocks
        // until that is done and reaps the child.
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Marks the child as gone, so the destructor does not stop it again. Stop() must not be
        // called a second time, as it does not check pid_ itself.
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

int RunDemo() {
    std::cout << "specdbi " << specdbi::kInterfaceVersion
              << " demo: a spec-database server process and a client process\n";

    QueryPrinter::heading("Server");
    // Declared outside the client's block, so it outlives the session and root proxies on every
    // way out.
    ServerProcess server;
    if (!server.Ready()) {
        std::cerr << "specdbi_demo: the demo server did not start (is another SPECDBI server "
                     "running?)\n";
        return 1;
    }
    std::cout << "  started specdbi_demo_server, process " << server.Pid() << '\n';

    // Outside the block because the count is needed after the printer is gone.
    std::size_t called = 0;
    {
        QueryPrinter::heading("Client (process " + std::to_string(getpid()) + ")");
        const std::shared_ptr<specdbi::ISpecdbi> root = specdbi::ISpecdbi::Connect();
        if (!root) {
            std::cerr << "specdbi_demo: the server did not answer the connection\n";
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
    const bool stopped = server.Stop();
    std::cout << "  stopped the server" << (stopped ? "" : " (it did not exit cleanly)") << '\n';
    std::cout << "  called " << called << " of " << kSessionOperations << " session operations\n";
    return called == kSessionOperations && stopped ? 0 : 1;
}

}  // namespace

// std::cout writes through stdout by default, so the buffering set here governs it too; it has to
// be set before the first output.
int main() {
    // Whole lines, each in one write, so that the server's log lines on a
    // shared pipe never land inside one.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
    try {
        // An exception from RunDemo unwinds it first, so a server already started has been stopped
        // before the message is printed.
        return RunDemo();
    } catch (const std::exception& e) {
        std::cerr << "specdbi_demo: " << e.what() << '\n';
        return 1;
    }
}
