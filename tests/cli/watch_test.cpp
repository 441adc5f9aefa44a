// The tool's commands on a running server, against real processes: the demo
// server, the tool's monitor, capture and replay as programs of their own,
// and this test program as the client making the calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <ipc2/watch.h>
#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include "capture_file.h"
#include "catalogue.h"
#include "cli.h"
#include "support/child_process.h"
#include "support/raw_socket.h"
#include "support/test_certificates.h"

namespace specdbi_cli {
namespace {

using namespace std::chrono_literals;
using specdbi_test::ChildProcess;

// What one run of the tool leaves behind, as Tool returns it. Most checks on it follow one
// pattern: a test starts a server, waits with WaitForWatchers until a monitor or capture is
// attached, makes its calls, and then compares the status and texts of the tool with what those
// calls must have caused. The texts are also printed on a failure.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool to its end as a process of its own. `environment` holds "NAME=value" entries for
// that process, which is how a test gives it certificates or another runtime folder without
// changing its own.
Result Tool(const std::vector<std::string>& args,
            const std::vector<std::string>& environment = {}) {
    ChildProcess tool(SPECDBI_TOOL, args, environment);
    const int status = tool.Stop(30s);
    // The process can have ended before its last output has been read. This line marks the end of
    // the output, and the texts are taken after it.
    tool.WaitForLine("\x01 output ended", 5s);
    return {status, tool.Output(), tool.Errors()};
}

// The operations of `stats --json` output by their names.
std::map<std::string, sdb::Json> OperationsByName(const std::string& statsJson) {
    const sdb::Json stats = sdb::Json::parse(statsJson);
    std::map<std::string, sdb::Json> byName;
    for (const sdb::Json& op : stats["operations"]) {
        // A test can then ask for one operation by name. With [] on the map a missing name gives a
        // null value, so the comparison fails and prints the output instead of ending the program.
        byName[op["operation"]] = op;
    }
    return byName;
}

// IPC2_RUNTIME_DIR must be set for the test run: a std::string cannot be made from the null
// pointer that getenv gives otherwise.
std::string Folder() {
    return std::getenv("IPC2_RUNTIME_DIR");
}

// A demo server process, ready when made.
struct DemoServer {
    explicit DemoServer(const std::vector<std::string>& args = {},
                        const std::vector<std::string>& environment = {})
        : process(DEMO_SERVER, args, environment) {
        // A constructor cannot use ASSERT, so the outcome is kept in `ready` and each test asserts
        // it before it goes on.
        ready = process.WaitForLine("ready", 10s);
    }
    // Returns when the process has ended. Tests that start a second server after an inner block
    // depend on this, since both serve under the same name.
    ~DemoServer() {
        process.Kill(SIGTERM);
        process.Wait();
    }
    ChildProcess process;
    bool ready = false;
};

// Waits until `atLeast` watchers besides the one this asks with are
// attached: a watcher started before the call has attached once it returns
// true. The asking watcher stays attached throughout, so that one closing
// is never taken for one attaching.
bool WaitForWatchers(std::uint64_t atLeast, const ipc2::TransportOptions& options = {}) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::unique_ptr<ipc2::Watcher> watcher;
    while (std::chrono::steady_clock::now() < until) {
        try {
            if (!watcher) {
                // Throws while there is no server to attach to. The handler below ignores that,
                // and the loop tries again until the 30 seconds are over.
                watcher = ipc2::Watcher::Attach("SPECDBI", options);
            }
            ipc2::WatchServerInfo info;
            if (!watcher->Info(info)) {
                // Dropped when it no longer gets an answer, so the next round attaches a new one.
                watcher.reset();
            } else if (info.watchers >= atLeast + 1) {
                // The figure includes the watcher that asks: for WaitForWatchers(2) it must be at
                // least 3.
                return true;
            }
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// An argument text for a parameter of each type the interface has.
std::string SampleArgument(const std::string& type) {
    if (type == "Scope") {
        return "SCOPE_RD";
    }
    if (type == "SpecdbTypeMask") {
        return "[\"SPECDBTYPE_RESOURCE\"]";  // a value set in its JSON form
    }
    // The remaining types take this text as it is. Whether something is found under it does not
    // matter, as the test asks for an answered call and not for a certain reply.
    return "1.2.9";
}

TEST(Monitor, PrintsEveryOperationOnceWithItsArgumentsClientAndOutcome) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // The monitor ends by itself after this number of calls and one more: each operation is called
    // once, and getEiItemBySrvcMri a second time for the query that finds nothing. A new operation
    // in the catalogue is counted without a change here.
    const int operations = static_cast<int>(Operations().size());
    ChildProcess monitor(SPECDBI_TOOL,
                         {"monitor", "--json", "--count", std::to_string(operations + 1)});
    ASSERT_TRUE(WaitForWatchers(1));

    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    // A call for its own sake: the session it returns is dropped at once, and the queries go
    // through the named session below.
    ASSERT_TRUE(root->getServer());
    const auto session = root->registerClient("tray2");
    ASSERT_TRUE(session);
    std::map<std::string, std::vector<std::string>> sent;
    for (const Operation& operation : Operations()) {
        // Operations without `prepare` are not called on a session. The check at the end still
        // wants each of them once, which the getServer and registerClient calls above provide.
        if (!operation.prepare) {
            continue;
        }
        std::vector<std::string> args;
        for (const Parameter& parameter : operation.parameters) {
            args.push_back(SampleArgument(parameter.type));
        }
        sent[operation.name] = args;
        // Two steps: the argument texts become a call, and the call is then made on the session.
        // The texts are kept in `sent` for the comparison with what the monitor prints.
        operation.prepare(Arguments(args))(*session);
    }
    // A query that finds nothing.
    session->getEiItemBySrvcMri("9.9.9", "none");
    ASSERT_EQ(monitor.Stop(30s), kSuccess) << monitor.Errors();
    monitor.WaitForLine("\x01 output ended", 5s);

    std::map<std::string, int> seen;
    bool sawDefault = false;
    std::istringstream lines(monitor.Output());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("\x01", 0) == 0) {
            continue;  // the end of the output, as the test support marks it
        }
        ASSERT_TRUE(sdb::Json::accept(line)) << line;
        const sdb::Json event = sdb::Json::parse(line);
        // The monitor also prints events that are no calls; they are passed over.
        if (event["event"] != "call") {
            continue;
        }
        const std::string name = event["operation"];
        ++seen[name];
        EXPECT_EQ(event["outcome"], "answered") << line;
        // The calls come from this test program, so the peer must carry its own process id.
        EXPECT_NE(event["peer"].get<std::string>().find("pid " + std::to_string(::getpid())),
                  std::string::npos)
            << line;
        // getServer takes no client name, so the check for "tray2" below does not apply to it.
        if (name == "getServer") {
            continue;
        }
        EXPECT_EQ(event["client"], "tray2") << line;
        if (name == "getEiItemBySrvcMri" && event["arguments"][0] == "9.9.9") {
            EXPECT_EQ(event["summary"].get<std::string>().rfind("default record", 0), 0u) << line;
            sawDefault = true;
            // The extra query is taken out of the count again, so that getEiItemBySrvcMri ends at
            // 1 like the others: two calls seen, one taken off.
            --seen[name];
            continue;
        }
        // registerClient is not in `sent`, and a lookup with [] would add an empty entry for it.
        if (const auto it = sent.find(name); it != sent.end()) {
            ASSERT_EQ(event["arguments"].size(), it->second.size()) << line;
            for (std::size_t i = 0; i < it->second.size(); ++i) {
                const sdb::Json& argument = event["arguments"][i];
                // A value set is printed in a JSON form that is no string and differs from the
                // text sent, so for such an argument the number of arguments is what is checked.
                if (argument.is_string()) {
                    EXPECT_EQ(argument, it->second[i]) << line;
                }
            }
        }
    }
    EXPECT_TRUE(sawDefault);
    for (const Operation& operation : Operations()) {
        // Catches an operation printed twice as well as one that is missing.
        EXPECT_EQ(seen[operation.name], 1) << operation.name;
    }
}

// Memory of a process that is in RAM, from the line "VmRSS:" in its status file. The number
// follows after blanks and before " kB"; stol skips the blanks and stops at the unit. Gives -1
// when the process or the line is not there.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

TEST(Monitor, AStoppedWatcherSlowsNoCallAndIsToldWhatItMissed) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // In a process group of its own: stopped in the test runner's, the
    // kernel may resume it early (child_process.h).
    ChildProcess monitor(SPECDBI_TOOL, {"monitor", "--operation", "getErrorDescription"}, {}, true);
    ASSERT_TRUE(WaitForWatchers(1));
    // Stopped after it has attached, the monitor is still a watcher of the server but reads
    // nothing more, so events pile up on the server's side.
    monitor.Kill(SIGSTOP);

    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    // Makes a call without an answer throw, so the loop below needs no check of its own to prove
    // that each call was served.
    sdb::ThrowOnCallFailure(root);
    const auto session = root->getServer();
    ASSERT_TRUE(session);
    // Taken after the connection and the session exist, so that their memory is not counted as
    // growth.
    const long before = ResidentKiB(server.process.Pid());
    for (int i = 0; i < 10000; ++i) {
        session->isTestImplemented("10.2.1", "1.1.1");  // throws when not answered
    }
    const long after = ResidentKiB(server.process.Pid());
    // The watcher's buffer holds a few thousand small events at most.
    EXPECT_LT(after - before, 32 * 1024) << before << " KiB before, " << after << " after";

    monitor.Kill(SIGCONT);
    // The results are collected first and checked after the monitor has ended, so that a failure
    // can print its status and its whole output.
    const bool told = monitor.WaitForLine("calls not shown", 20s);
    monitor.Kill(SIGTERM);
    const int status = monitor.Wait();
    EXPECT_TRUE(told) << "status " << status << "\n"
                      << monitor.Output() << monitor.Errors() << "\nthe server:\n"
                      << server.process.Errors();
    const std::string out = monitor.Output();
    // The line about missed calls starts with "… ". A comma after it means that the number has a
    // thousands group, so at least 1,000 of the 10,000 calls were dropped and not kept for the
    // stopped watcher.
    const auto at = out.find("… ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(",", at), std::string::npos) << out;  // thousands grouped
}

// Refused watchers: by the server's option, its environment, and by the
// rules of who may connect (another uid).
TEST(Monitor, ARefusedWatcherIsToldWhyAndTheServerReportsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
    };
    const Case cases[] = {
        {"option", {"--no-watchers"}, {}},
        {"environment", {}, {"IPC2_WATCHERS=off"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server for each case, since the option and the variable are given to it at its start.
        DemoServer server(c.args, c.environment);
        ASSERT_TRUE(server.ready) << server.process.Errors();
        for (const char* command : {"monitor", "stats", "capture"}) {
            std::vector<std::string> args = {command};
            // capture does not run without a file name, and a usage error would hide the refusal
            // that is tested here.
            if (std::string(command) == "capture") {
                args.push_back(Folder() + "/refused.capture");
            }
            const Result result = Tool(args);
            EXPECT_EQ(result.status, kUnreachable) << command;
            EXPECT_NE(result.err.find("the server refuses watchers"), std::string::npos)
                << result.err;
        }
        EXPECT_TRUE(server.process.WaitForError("Refused the watcher", 10s));
        EXPECT_EQ(Tool({"call", "getErrors"}).status, kSuccess);  // clients still served
    }
}

TEST(Monitor, AnotherUidCannotAttachAsItCannotConnect) {
    // Only root may change to another uid, so without it the test is skipped and does not fail.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to take another uid";
    }
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    for (const char* command : {"monitor", "call"}) {
        SCOPED_TRACE(command);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once the uid has been given up, the process may no longer
            // change its group. Status 100 here and 101 after a failed exec differ from the one
            // expected below, so neither can pass for a refusal.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
                ::_exit(100);
            }
            // The tool's messages are discarded; the exit status alone is compared.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            // call needs an operation to get as far as connecting, monitor does not.
            if (std::string(command) == "call") {
                ::execl(SPECDBI_TOOL, SPECDBI_TOOL, command, "getErrors", nullptr);
            } else {
                ::execl(SPECDBI_TOOL, SPECDBI_TOOL, command, nullptr);
            }
            ::_exit(101);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only for a process that exited by itself and was not ended
        // by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kUnreachable);
    }
}

TEST(List, ShowsALiveServerAndAStaleSocketForWhatTheyAre) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // A socket that nothing listens on any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string stale = Folder() + "/GONE";
    // Writes no more than the field holds and ends it with a zero byte.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    // bind creates the socket's file. Nothing listens on it, and the close that follows leaves the
    // file in the folder, which is what a server that was killed leaves behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);

    const Result result = Tool({"list", "--json"});
    ASSERT_EQ(result.status, kSuccess) << result.err;
    const sdb::Json all = sdb::Json::parse(result.out);
    std::map<std::string, sdb::Json> byName;
    for (const sdb::Json& item : all) {
        byName[item["name"]] = item;
    }
    // The live server and the stale socket, and no third entry for another file in the folder.
    ASSERT_EQ(byName.size(), 2u) << result.out;
    EXPECT_EQ(byName["GONE"]["state"], "stale");
    const sdb::Json& live = byName["SPECDBI"];
    EXPECT_EQ(live["state"], "live");
    EXPECT_EQ(live["pid"], server.process.Pid());
    EXPECT_EQ(live["version"], "specdbi_demo_server " SPECDBI_VERSION);
    EXPECT_EQ(live["uid"], ::getuid());
    EXPECT_EQ(live["protocol_checksum"], sdb::kProtocolChecksum);
    EXPECT_EQ(live["checksum_matches"], true);
    EXPECT_EQ(live["modules"], sdb::Json::array({"specdbi"}));

    // The same facts in the text form, limited to one server by its name.
    const Result one = Tool({"list", "--server", "SPECDBI"});
    EXPECT_NE(one.out.find("SPECDBI  live  specdbi_demo_server " SPECDBI_VERSION "  pid " +
                           std::to_string(server.process.Pid())),
              std::string::npos)
        << one.out;
}

TEST(Ping, AnswersALiveServerAndExits3WithoutOne) {
    {
        DemoServer server;
        ASSERT_TRUE(server.ready) << server.process.Errors();
        const Result result = Tool({"ping", "--count", "10", "--json"});
        ASSERT_EQ(result.status, kSuccess) << result.err;
        const sdb::Json figures = sdb::Json::parse(result.out);
        EXPECT_EQ(figures["round_trips"], 10);
        // The times differ from run to run, so the test checks how they are ordered and not their
        // values.
        EXPECT_LE(figures["min_us"], figures["p50_us"]);
        EXPECT_LE(figures["p50_us"], figures["max_us"]);
        EXPECT_EQ(figures["protocol_checksum"], sdb::kProtocolChecksum);
        EXPECT_EQ(figures["compatible"], true);
        EXPECT_EQ(figures["version"], "specdbi_demo_server " SPECDBI_VERSION);
    }
    // The server has ended with the block above, so its name leads nowhere.
    const Result none = Tool({"ping"});
    EXPECT_EQ(none.status, kUnreachable);
    // rfind with position 0 asks whether the text starts with these words.
    EXPECT_EQ(none.err.rfind("specdbi: cannot reach the server SPECDBI", 0), 0u) << none.err;
}

TEST(Stats, CountsAndByteTotalsAreWhatWasSent) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    {
        // The connection stays open until the end of the block, because the figures below count it
        // as the one open connection.
        auto root = sdb::ISpecdbi::Connect();
        ASSERT_TRUE(root);
        const auto session = root->getServer();
        ASSERT_TRUE(session);
        // The two operations get different numbers of calls, so figures that were mixed up between
        // them would show.
        for (int i = 0; i < 7; ++i) {
            session->isTestImplemented("10.2.1", "1.1.1");
        }
        for (int i = 0; i < 3; ++i) {
            session->getErrorDescription("abc");
        }
        const Result result = Tool({"stats", "--json"});
        ASSERT_EQ(result.status, kSuccess) << result.err;
        const sdb::Json stats = sdb::Json::parse(result.out);
        std::map<std::string, sdb::Json> byName = OperationsByName(result.out);
        // Header 9 bytes, then each text as a 4-byte length and its bytes.
        EXPECT_EQ(byName["isTestImplemented"]["count"], 7);
        // "10.2.1" has 6 bytes and "1.1.1" has 5, so a request is 9 + 4 + 6 + 4 + 5 = 28 bytes,
        // and seven of them are 196. The reply is a single byte for the boolean.
        EXPECT_EQ(byName["isTestImplemented"]["bytes_in"], 7 * (9 + 4 + 6 + 4 + 5));
        EXPECT_EQ(byName["isTestImplemented"]["bytes_out"], 7 * 1);
        EXPECT_EQ(byName["isTestImplemented"]["failures"], 0);
        EXPECT_EQ(byName["getErrorDescription"]["count"], 3);
        // One text of 3 bytes: 9 + 4 + 3 = 16 for a request, 48 for the three.
        EXPECT_EQ(byName["getErrorDescription"]["bytes_in"], 3 * (9 + 4 + 3));
        EXPECT_EQ(byName["getServer"]["count"], 1);
        EXPECT_EQ(stats["connections_now"], 1);
        ASSERT_EQ(stats["open_connections"].size(), 1u);
        // The root query, getServer, seven and three queries make 12. The stats command uses a
        // connection of its own that is not in this list.
        EXPECT_EQ(stats["open_connections"][0]["calls"], 1 + 1 + 7 + 3);  // with the root query
        // Each operation's calls in the recorder's buckets, the slowest in the last.
        for (const sdb::Json& op : stats["operations"]) {
            const sdb::Json& latency = op["latency"];
            // An operation is listed because it was called, so it must have a bucket. The checks
            // of the last bucket below also need one to exist.
            ASSERT_FALSE(latency.empty()) << op;
            std::uint64_t calls = 0;
            for (const sdb::Json& bucket : latency) {
                const ipc2::LatencyBounds bounds = ipc2::LatencyBucketBounds(bucket["bucket"]);
                EXPECT_EQ(bucket["from_us"], bounds.lowestUs) << op;
                EXPECT_EQ(bucket["to_us"], bounds.highestUs) << op;
                calls += bucket["calls"].get<std::uint64_t>();
            }
            // Each call falls into one bucket, so the buckets together give the operation's count.
            EXPECT_EQ(calls, op["count"]) << op;
            // The slowest call is in the last bucket, so the greatest time must lie between that
            // bucket's bounds.
            EXPECT_LE(latency.back()["from_us"], op["max_us"]) << op;
            EXPECT_GE(latency.back()["to_us"], op["max_us"]) << op;
        }
    }
}

// Captures the calls made while `calls` runs, into `file` (written over).
void CaptureWhile(const std::string& file, int count, const std::function<void()>& calls) {
    ChildProcess capture(SPECDBI_TOOL,
                         {"capture", file, "--count", std::to_string(count), "--force"});
    // Calls made before the capture is attached would be missing, and the count would not be
    // reached.
    ASSERT_TRUE(WaitForWatchers(1));
    calls();
    // The capture ends by itself at `count` records. `count` must not be more than `calls` brings
    // about, with the root query of a new connection included, or the wait runs into its limit.
    ASSERT_EQ(capture.Stop(30s), kSuccess) << capture.Errors();
}

void SomeCalls() {
    // Five calls that have a reply: the root query of Connect, registerClient and the three
    // queries. The tests below rely on this number, so a call added here changes the figures they
    // expect.
    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    const auto session = root->registerClient("field");
    ASSERT_TRUE(session);
    session->getEiItemBySrvcMri("1.1.1", "");
    session->getTests(sdb::SCOPE_RD);
    session->getErrorDescription("none");
}

TEST(Replay, TheSameDatabaseAnswersTheSameAndAChangedItemIsListed) {
    const std::string file = Folder() + "/field.capture";
    {
        DemoServer server;
        ASSERT_TRUE(server.ready) << server.process.Errors();
        // rootquery, registerClient, three queries.
        CaptureWhile(file, 5, SomeCalls);
        const Result same = Tool({"replay", file});
        EXPECT_EQ(same.status, kSuccess) << same.out << same.err;
        EXPECT_NE(same.out.find("5 equal, 0 differ"), std::string::npos) << same.out;
    }
    // The database with one item changed: only the call that reads it differs.
    std::ifstream original(SPECDBI_DEMO_DATABASE);
    sdb::Json database = sdb::Json::parse(original);
    bool changed = false;
    for (sdb::Json& item : database["items"]) {
        if (item["service_mri"] == "1.1.1") {
            item["name"] = "Changed in the new build";
            changed = true;
            break;
        }
    }
    // Without this check, demo data that had lost item 1.1.1 would leave the database unchanged,
    // and the replay would fail for a reason hard to see.
    ASSERT_TRUE(changed);
    const std::string changedFile = Folder() + "/changed.json";
    // The temporary stream closes at the end of the statement, so the server below reads a
    // complete file.
    std::ofstream(changedFile) << database.dump();
    DemoServer server({changedFile});
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const Result differs = Tool({"replay", file});
    EXPECT_EQ(differs.status, kRepliesDiffer) << differs.err;
    EXPECT_NE(differs.out.find("getEiItemBySrvcMri(\"1.1.1\", \"\") differs"), std::string::npos)
        << differs.out;
    EXPECT_NE(differs.out.find("Changed in the new build"), std::string::npos) << differs.out;
    // Five calls are in the file and one of them reads the changed item, so four stay equal.
    EXPECT_NE(differs.out.find("4 equal, 1 differ"), std::string::npos) << differs.out;
    const Result json = Tool({"replay", file, "--json"});
    EXPECT_EQ(json.status, kRepliesDiffer);
    const sdb::Json summary = sdb::Json::parse(json.out);
    ASSERT_EQ(summary["differences"].size(), 1u);
    EXPECT_EQ(summary["differences"][0]["operation"], "getEiItemBySrvcMri");
}

TEST(Replay, RefusesATruncatedOrForeignFile) {
    const std::string file = Folder() + "/field.capture";
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    CaptureWhile(file, 5, SomeCalls);
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this from being read as the declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The changes below touch bytes 16 and 24 and cut off the last 3, so the file must be longer
    // than that.
    ASSERT_GT(bytes.size(), 60u);

    std::string otherVersion = bytes;
    // The file starts with the 16 bytes "SPECDBI-CAPTURE\n", so byte 16 is the first one after
    // them. It belongs to the format version, and 9 there is reported as version 9.
    otherVersion[16] = 9;
    std::string otherChecksum = bytes;
    // Byte 24 lies within the stored checksum. Whatever letter it holds, it gets another one: B
    // for an A, and A for the rest.
    otherChecksum[24] = otherChecksum[24] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"truncated", bytes.substr(0, bytes.size() - 3), "a record is cut short"},
        {"foreign", "not a capture at all", "it is no capture file of specdbi"},
        {"other version", otherVersion, "capture format version 9"},
        {"other checksum", otherChecksum, "captured with protocol checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Folder() + "/bad.capture";
        // The cases share one path. Each opening empties the file, so nothing of a longer case
        // before it remains.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const Result result = Tool({"replay", path});
        EXPECT_EQ(result.status, kBadInput);
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
}

TEST(Capture, StopsCleanlyAtItsSizeLimit) {
    const std::string file = Folder() + "/small.capture";
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    ChildProcess capture(SPECDBI_TOOL, {"capture", file, "--max-bytes", "300"});
    ASSERT_TRUE(WaitForWatchers(1));
    // These calls need more than 300 bytes, so the capture has to end by itself before it has
    // recorded them all.
    SomeCalls();
    EXPECT_EQ(capture.Stop(30s), kSuccess);
    capture.WaitForLine("\x01 output ended", 5s);
    EXPECT_NE(capture.Output().find("stopped: the file reached its size limit"), std::string::npos)
        << capture.Output();
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size. The limit is for the whole
    // file, header included.
    EXPECT_LE(static_cast<long>(in.tellg()), 300);
    const Result replay = Tool({"replay", file});
    EXPECT_EQ(replay.status, kSuccess) << replay.err;  // whole records only
}

// Over TLS: the watcher attaches through the server's TLS listener with a
// client certificate, as a client connects.
TEST(OverTls, MonitorAndStatsWork) {
    specdbi_test::TestCertificates pki;
    const auto serverFiles = pki.Make({"specdb-server", {"127.0.0.1"}, true});
    const auto toolFiles = pki.Make({"service-tool", {}, false});
    // Port 0 lets the system pick a free one, so the address is known only after the server has
    // started and is read from its messages below. The list of allowed subjects names the tool's
    // certificate alone.
    DemoServer server(
        {},
        {"IPC2_RUNTIME_DIR=" + pki.Folder() + "/run", "IPC2_LISTEN_SPECDBI=tls://127.0.0.1:0",
         "IPC2_TLS_CERT=" + serverFiles.certificate, "IPC2_TLS_KEY=" + serverFiles.key,
         "IPC2_TLS_CA=" + pki.CaFile(),
         "IPC2_TLS_ALLOWED_SUBJECTS=" + specdbi_test::TestCertificates::Subject("service-tool")});
    ASSERT_TRUE(server.ready) << server.process.Errors();
    ASSERT_TRUE(server.process.WaitForError("listening for TLS clients at tls://", 10s));
    const std::string errors = server.process.Errors();
    const std::size_t at = errors.find("tls://");
    const std::string address = errors.substr(at, errors.find('\n', at) - at);
    const std::vector<std::string> tls = {
        "IPC2_CONNECT_SPECDBI=" + address, "IPC2_TLS_CERT=" + toolFiles.certificate,
        "IPC2_TLS_KEY=" + toolFiles.key, "IPC2_TLS_CA=" + pki.CaFile()};

    ChildProcess monitor(SPECDBI_TOOL, {"monitor", "--count", "1", "--operation", "getErrors"},
                         tls);
    // The watcher that waits runs in this process and does not get the environment made for the
    // tool, so it is given the same address and certificate through its options.
    ipc2::TransportOptions options;
    options.tlsConnect["SPECDBI"] = address;
    options.tls = {toolFiles.certificate, toolFiles.key, pki.CaFile(), {}};
    ASSERT_TRUE(WaitForWatchers(1, options));
    const Result call = Tool({"call", "getErrors"}, tls);
    EXPECT_EQ(call.status, kSuccess) << call.err;
    const bool seen = monitor.WaitForLine("getErrors()", 30s);
    ASSERT_TRUE(seen) << monitor.Output() << monitor.Errors();
    EXPECT_EQ(monitor.Stop(30s), kSuccess);
    // Over TLS the peer is named by its certificate, where a local client is named by uid and pid.
    EXPECT_NE(monitor.Output().find("CN=service-tool"), std::string::npos) << monitor.Output();

    const Result stats = Tool({"stats", "--json"}, tls);
    ASSERT_EQ(stats.status, kSuccess) << stats.err;
    const sdb::Json figures = sdb::Json::parse(stats.out);
    bool counted = false;
    for (const sdb::Json& op : figures["operations"]) {
        counted = counted || (op["operation"] == "getErrors" && op["count"] >= 1);
    }
    EXPECT_TRUE(counted) << stats.out;

    // A certificate the server does not allow cannot watch.
    const auto stranger = pki.Make({"stranger", {}, false});
    // The stranger's certificate comes from the same authority as the tool's, so it is the list of
    // allowed subjects that keeps it out.
    const Result refused =
        Tool({"stats"}, {"IPC2_CONNECT_SPECDBI=" + address, "IPC2_TLS_CERT=" + stranger.certificate,
                         "IPC2_TLS_KEY=" + stranger.key, "IPC2_TLS_CA=" + pki.CaFile()});
    EXPECT_EQ(refused.status, kUnreachable) << refused.err;
}

}  // namespace
}  // namespace specdbi_cli

namespace specdbi_cli {
namespace {

// A client gone before its reply was written: the monitor's line, the
// statistics and the capture say so.
TEST(Monitor, ACallWhoseClientWentAwayIsConnectionLost) {
    // The test server holds the call of the client "held" open until it is told "release", which
    // gives the test time to end the client in the middle of the call.
    ChildProcess server(TEST_SERVER, {});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    const std::string file = Folder() + "/lost.capture";
    ChildProcess monitor(SPECDBI_TOOL,
                         {"monitor", "--json", "--operation", "registerClient", "--count", "1"});
    ChildProcess capture(SPECDBI_TOOL, {"capture", file, "--count", "2"});  // with the root query
    ASSERT_TRUE(WaitForWatchers(2));
    {
        ChildProcess tool(SPECDBI_TOOL, {"call", "--client", "held", "getErrors"});
        // Once the server has said this, the call has arrived and waits there. A client killed
        // earlier might not have sent it at all.
        ASSERT_TRUE(server.WaitForLine("in call", 10s));
        // SIGKILL lets the tool do nothing more; the system closes its connection.
        tool.Kill(SIGKILL);
        tool.Wait();
    }
    // The server has seen it go before the call returns.
    ASSERT_TRUE(server.WaitForLine("client closed", 10s));
    // Only now does the call return on the server and its reply meet a closed connection. Released
    // before the server had noticed the loss, the call might still have counted as answered.
    ASSERT_TRUE(server.WriteLine("release"));
    ASSERT_EQ(monitor.Stop(30s), kSuccess) << monitor.Errors();
    ASSERT_EQ(capture.Stop(30s), kSuccess) << capture.Errors();

    std::istringstream lines(monitor.Output());
    std::string line;
    sdb::Json event;
    while (std::getline(lines, line) && event.is_null()) {
        if (sdb::Json::accept(line) && sdb::Json::parse(line)["event"] == "call") {
            event = sdb::Json::parse(line);
        }
    }
    ASSERT_FALSE(event.is_null()) << monitor.Output();
    EXPECT_EQ(event["operation"], "registerClient") << line;
    EXPECT_EQ(event["client"], "held") << line;
    EXPECT_EQ(event["outcome"], "connection lost") << line;
    // The server did make a session, although nobody was left to receive it, and the summary shows
    // it.
    EXPECT_EQ(event["summary"].get<std::string>().rfind("session ", 0), 0u) << line;

    const Result stats = Tool({"stats", "--json"});
    ASSERT_EQ(stats.status, kSuccess) << stats.err;
    bool counted = false;
    const sdb::Json figures = sdb::Json::parse(stats.out);
    for (const sdb::Json& op : figures["operations"]) {
        if (op["operation"] == "registerClient") {
            // A reply that could not be delivered counts as a failure of the operation.
            EXPECT_EQ(op["failures"], 1) << stats.out;
            // Shows that the operation was in the list at all; without it, a list that lacks
            // registerClient would pass the loop unchecked.
            counted = true;
        }
    }
    EXPECT_TRUE(counted) << stats.out;

    std::ifstream in(file, std::ios::binary);
    CaptureHeader header;
    ASSERT_FALSE(ReadHeader(in, header));
    std::vector<CaptureRecord> records;
    for (;;) {
        CaptureRecord record;
        bool got = false;
        ASSERT_FALSE(ReadRecord(in, record, got));
        // A good read that got nothing is the end of the file, whereas a damaged record would have
        // failed the ASSERT above.
        if (!got) {
            break;
        }
        records.push_back(std::move(record));
    }
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].outcome, 0);  // the root query, answered
    // The number that a capture stores for a lost connection, next to 0 for an answered call.
    EXPECT_EQ(records[1].outcome, 2);
    EXPECT_FALSE(records[1].reply.empty());  // the session it was to get
    server.Stop();
}

// At trace level 1 the server says who connected and left, and which call failed.
TEST(ServerTrace, ConnectionsAndFailedCallsAreLines) {
    ChildProcess server(TEST_SERVER, {}, {"VEMTRACE_LEVEL=1"});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    const Result failed = Tool({"call", "--client", "throws", "getErrors"});
    EXPECT_EQ(failed.status, kCallFailed) << failed.err;
    // Ends before the number, because the pid of the tool that ran inside Tool is not known here.
    const std::string peer = "uid " + std::to_string(::getuid()) + " pid ";
    EXPECT_TRUE(server.WaitForError("Client connected: " + peer, 10s)) << server.Errors();
    // Object 0 is the root and method 2 its registerClient, the call that throws for this client
    // name.
    EXPECT_TRUE(server.WaitForError("Call failed (object 0, method 2) of " + peer, 10s))
        << server.Errors();
    EXPECT_TRUE(server.WaitForError("Client disconnected: " + peer, 10s)) << server.Errors();
    server.Stop();
}

}  // namespace
}  // namespace specdbi_cli

namespace specdbi_cli {
namespace {

// The whole records of a capture file so far; one being written is left out.
std::vector<CaptureRecord> RecordsSoFar(const std::string& file) {
    std::vector<CaptureRecord> records;
    std::ifstream in(file, std::ios::binary);
    CaptureHeader header;
    // The file may not exist yet or have half a header, as this is called while a capture is
    // starting. Both give an empty list, and the caller asks again.
    if (!in || ReadHeader(in, header)) {
        return records;
    }
    for (;;) {
        CaptureRecord record;
        bool got = false;
        if (ReadRecord(in, record, got) || !got) {
            return records;
        }
        records.push_back(std::move(record));
    }
}

// The condition is tried before the clock is read, so it runs at least once, even with a wait of
// zero. `wait` limits when a new try may start, not how long one takes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A client that sends what a newer or hostile one would: requests with
// method ids of its own choosing.
class RawClient : public ipc2::Connector {
  public:
    std::shared_ptr<ipc2::ConnectionHandler> Open() {
        // Has to be set before connecting. With the real checksum and module name the handshake is
        // that of an ordinary client, and the method ids sent later are all that is unusual.
        SetProtocolChecksum(sdb::kProtocolChecksum);
        return ConnectImpl("SPECDBI", "", {sdb::kModuleName});
    }
};

TEST(Monitor, ACallOfAnUnknownMethodIsShownByItsNumbersAndCountedUnderThem) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // Two calls shown each: getServer and the unknown one; the root query
    // and the releases in between are not.
    ChildProcess json(SPECDBI_TOOL, {"monitor", "--json", "--count", "2"});
    ChildProcess text(SPECDBI_TOOL, {"monitor", "--count", "2"});
    ASSERT_TRUE(WaitForWatchers(2));
    {
        auto root = sdb::ISpecdbi::Connect();
        ASSERT_TRUE(root);
        // The session is let go in this line and the root at the end of the block, so both
        // releases come before the unknown call.
        ASSERT_TRUE(root->getServer());
    }
    RawClient raw;
    const auto connection = raw.Open();
    ASSERT_TRUE(connection);
    // Object 0, the module byte, method 40 and four bytes of arguments.
    std::vector<std::uint8_t> request = {
        0, 0, 0, 0, connection->GetModuleId(sdb::kModuleName), 40, 0, 0, 0, 1, 2, 3, 4};
    // The server has no answer to such a method, and Send then gives back an empty result.
    EXPECT_FALSE(connection->Send(std::make_shared<ipc2::ByteStream>(std::move(request)), true));

    ASSERT_EQ(json.Stop(30s), kSuccess) << json.Output() << json.Errors();
    ASSERT_EQ(text.Stop(30s), kSuccess) << text.Output() << text.Errors();
    json.WaitForLine("\x01 output ended", 5s);
    text.WaitForLine("\x01 output ended", 5s);
    std::vector<sdb::Json> calls;
    std::istringstream lines(json.Output());
    for (std::string line; std::getline(lines, line);) {
        if (sdb::Json::accept(line) && sdb::Json::parse(line)["event"] == "call") {
            calls.push_back(sdb::Json::parse(line));
        }
    }
    ASSERT_EQ(calls.size(), 2u) << json.Output();
    EXPECT_EQ(calls[0]["operation"], "getServer");
    EXPECT_EQ(calls[1]["operation"], "method 40 of object 0");
    // 4 bytes for the object, 1 for the module, 4 for the method and 4 for the arguments make 13.
    EXPECT_EQ(calls[1]["request_bytes"], 13);
    EXPECT_EQ(calls[1]["summary"], "no reply");
    EXPECT_EQ(calls[1]["outcome"], "failed on the server");
    EXPECT_NE(text.Output().find("method 40 of object 0 (13 bytes) -> no reply"), std::string::npos)
        << text.Output();
    // The text monitor received the two releases as well and must not have printed them.
    EXPECT_EQ(text.Output().find("release"), std::string::npos) << text.Output();

    const Result stats = Tool({"stats", "--json"});
    ASSERT_EQ(stats.status, kSuccess) << stats.err;
    std::map<std::string, sdb::Json> byName = OperationsByName(stats.out);
    // The statistics go by method id and leave out the object, so the name is shorter than the one
    // the monitor prints.
    EXPECT_EQ(byName["method 40"]["count"], 1) << stats.out;
    EXPECT_EQ(byName["method 40"]["method_id"], 40) << stats.out;
    // The session's and the root's releases are still releases.
    EXPECT_EQ(byName["release (method 4)"]["count"], 1) << stats.out;
    EXPECT_EQ(byName["release (method 1)"]["count"], 1) << stats.out;
}

// Ids past 64 are counted each under its own number, as any other.
TEST(Stats, MethodIdsPast64AreCountedEachUnderItsOwn) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    RawClient raw;
    const auto connection = raw.Open();
    ASSERT_TRUE(connection);
    // 64 and 65 are neighbours that must stay apart, and 300 needs a second byte. Sending 300
    // twice shows that calls of one id are added up.
    const std::vector<std::int32_t> ids = {64, 65, 300, 300};
    for (const std::int32_t id : ids) {
        const auto bits = static_cast<std::uint32_t>(id);
        // The nine bytes of a request's header and no arguments: object 0, the module, then the
        // method with its low byte first. 300 becomes 44 and 1, as 1 * 256 + 44 = 300. The two
        // upper bytes are fixed at 0, which is enough for ids below 65536.
        std::vector<std::uint8_t> request = {0,
                                             0,
                                             0,
                                             0,
                                             connection->GetModuleId(sdb::kModuleName),
                                             static_cast<std::uint8_t>(bits),
                                             static_cast<std::uint8_t>(bits >> 8),
                                             0,
                                             0};
        EXPECT_FALSE(
            connection->Send(std::make_shared<ipc2::ByteStream>(std::move(request)), true));
    }
    const Result stats = Tool({"stats", "--json"});
    ASSERT_EQ(stats.status, kSuccess) << stats.err;
    std::map<std::string, sdb::Json> byName = OperationsByName(stats.out);
    EXPECT_EQ(byName["method 64"]["count"], 1) << stats.out;
    EXPECT_EQ(byName["method 65"]["count"], 1) << stats.out;
    // Had the id been cut to one byte, these two calls would be listed under method 44.
    EXPECT_EQ(byName["method 300"]["count"], 2) << stats.out;
    EXPECT_EQ(byName["method 300"]["method_id"], 300) << stats.out;
    // No call used 63, so an entry for it would mean that calls were counted under a wrong number.
    EXPECT_FALSE(byName.count("method 63")) << stats.out;
    const Result text = Tool({"stats"});
    ASSERT_EQ(text.status, kSuccess) << text.err;
    EXPECT_NE(text.out.find("method 300"), std::string::npos) << text.out;
}

// Whichever signal stops a capture, the file holds every record written so
// far, whole, replays, and is for its owner alone.
TEST(Capture, StoppedBySignalLeavesAFileThatReplays) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string name = signal == SIGINT    ? "SIGINT"
                                 : signal == SIGTERM ? "SIGTERM"
                                                     : "SIGHUP";
        SCOPED_TRACE(name);
        DemoServer server;
        ASSERT_TRUE(server.ready) << server.process.Errors();
        // A file for each signal, so no round finds one that is there already and --force is not
        // needed.
        const std::string file = Folder() + "/" + name + ".capture";
        ChildProcess capture(SPECDBI_TOOL, {"capture", file});
        ASSERT_TRUE(WaitForWatchers(1));
        SomeCalls();
        // rootquery, registerClient and three queries, in the file while it runs.
        ASSERT_TRUE(Eventually([&] { return RecordsSoFar(file).size() >= 5; }, 30s))
            << capture.Errors();
        // Sent once the five records are in the file, so the replay below has a fixed number to
        // compare.
        capture.Kill(signal);
        EXPECT_EQ(capture.Wait(30s), kSuccess) << capture.Errors();
        capture.WaitForLine("\x01 output ended", 5s);
        EXPECT_NE(capture.Output().find("captured "), std::string::npos) << capture.Output();
        EXPECT_NE(capture.Output().find("; stopped: by " + name), std::string::npos)
            << capture.Output();
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the bits for the kind of file and keeps the permissions: reading and
        // writing for the owner and nothing for others.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        const Result replay = Tool({"replay", file});
        EXPECT_EQ(replay.status, kSuccess) << replay.out << replay.err;
        EXPECT_NE(replay.out.find("5 equal, 0 differ"), std::string::npos) << replay.out;
    }
}

// A file that cannot be opened gives an empty string.
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file named is made for its owner alone: what is there already is
// replaced, with --force, only when it is a regular file of the user's with
// no other name.
TEST(Capture, ReplacesOnlyARegularFileOfItsOwn) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    const std::string folder = Folder() + "/files";
    // A folder of its own, so that the files, links and folders made here do not meet those of
    // other tests. mkdir fails if it is there already.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string kept = folder + "/kept";
    // Puts the file that the links lead to back to its known content and to a mode that the
    // capture would change if it followed the link.
    const auto writeKept = [&] {
        std::ofstream(kept, std::ios::trunc) << "kept";
        ::chmod(kept.c_str(), 0644);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // what is at the path before
        int status;
        const char* reason;  // of the refusal; "" when the capture runs
    };
    // Each `make` puts one kind of thing at the path, and the capture then runs with --force. The
    // order matters: the first refused case, the symbolic link, creates `kept`, and each refusal
    // after it checks that file again.
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, kSuccess, ""},
        {"a file of its own, mode 0644",
         [](const std::string& path) {
             // Longer than the new file will be, so bytes left over from it would spoil the replay
             // at the end.
             std::ofstream(path) << "an older capture, longer than the header alone will be";
             ::chmod(path.c_str(), 0644);
         },
         kSuccess, ""},
        {"a symbolic link",
         [&](const std::string& path) {
             writeKept();
             ASSERT_EQ(::symlink(kept.c_str(), path.c_str()), 0);
         },
         kBadInput, "it is a symbolic link"},
        {"a hard link",
         [&](const std::string& path) {
             writeKept();
             ASSERT_EQ(::link(kept.c_str(), path.c_str()), 0);
         },
         kBadInput, "it has other links"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
         kBadInput, "it is no regular file"},
        {"another user's file",
         [](const std::string& path) {
             std::ofstream(path) << "theirs";
             // Giving a file away needs root. Without it the file stays the user's own, and the
             // expected status and reason below switch to those of a capture that runs.
             if (::geteuid() == 0) {
                 ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
             }
         },
         ::geteuid() == 0 ? kBadInput : kSuccess,
         ::geteuid() == 0 ? "it belongs to another user" : ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The number keeps the paths apart, so no case finds what an earlier one left.
        const std::string path = folder + "/" + std::to_string(n++) + ".capture";
        c.make(path);
        const Result result = Tool({"capture", path, "--seconds", "0.2", "--force"});
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        if (c.status != kSuccess) {
            EXPECT_NE(result.err.find("specdbi: cannot write " + path + ": " + c.reason),
                      std::string::npos)
                << result.err;
            // The refusal must not have written through a link into the file behind it.
            EXPECT_EQ(Contents(kept), "kept");
            continue;
        }
        struct stat st {};
        // lstat describes what is at the path itself; stat would follow a link and hide that it
        // was still there.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Contents(path).rfind("SPECDBI-CAPTURE\n", 0), 0u);
        const Result replay = Tool({"replay", path});
        EXPECT_EQ(replay.status, kSuccess) << replay.err;
        // Nobody called during the 0.2 seconds, so the file has a header without records, and
        // replaying it is still a success.
        EXPECT_NE(replay.out.find("replayed 0 calls"), std::string::npos) << replay.out;
    }
}

// A capture of more clients than the server serves at once: each replayed
// connection closes after its last record, so none is refused.
TEST(Replay, ACaptureOfMoreClientsThanTheServerServesAtOnceReplays) {
    ChildProcess server(TEST_SERVER, {"--max-connections", "4"});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    const std::string file = Folder() + "/many.capture";
    ChildProcess capture(SPECDBI_TOOL, {"capture", file});
    ASSERT_TRUE(WaitForWatchers(1));
    constexpr std::size_t kClients = 10;
    // The clients run one after another, so the server's limit of 4 is not reached while the
    // capture is made. The file then holds 10 connections, more than a replay could keep open
    // together.
    for (std::size_t i = 0; i < kClients; ++i) {
        const Result call = Tool({"call", "getErrors"});
        ASSERT_EQ(call.status, kSuccess) << call.err;
    }
    const auto clients = [&] {
        std::set<std::uint64_t> connections;
        for (const CaptureRecord& record : RecordsSoFar(file)) {
            // Counts connections by their getErrors, the last of the three calls that each client
            // waits for. A connection in the set has its earlier calls in the file too.
            if (record.methodId == sdb::IServerSession::kGetErrorsId) {
                connections.insert(record.connection);
            }
        }
        return connections.size();
    };
    ASSERT_TRUE(Eventually([&] { return clients() == kClients; }, 30s)) << capture.Errors();
    capture.Kill(SIGINT);
    ASSERT_EQ(capture.Wait(30s), kSuccess) << capture.Errors();

    const Result replay = Tool({"replay", file});
    EXPECT_EQ(replay.status, kSuccess) << replay.out << replay.err;
    // Each client's root query, getServer and getErrors.
    EXPECT_NE(replay.out.find("replayed " + std::to_string(3 * kClients) +
                              " calls: " + std::to_string(3 * kClients) + " equal, 0 differ"),
              std::string::npos)
        << replay.out;
    server.Stop();
}

// A server of another uid is trusted only when the tool is told its uid or
// user's name, by every command that connects or watches.
TEST(TrustUid, AServerOfAnotherUidIsReachedOnlyWhenNamed) {
    const passwd* user = ::getpwuid(65534);
    // setpriv has to be there because it starts the server under the other uid, and the uid needs
    // a user entry because some cases give its name.
    if (::geteuid() != 0 || user == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root, a user of uid 65534 and setpriv to serve as another uid";
    }
    // Copied, because getpwuid returns storage that a later call may overwrite.
    const std::string name = user->pw_name;
    // An array and not a pointer to a literal: mkdtemp writes the name it chose over the X
    // characters.
    char pattern[] = "/tmp/specdbi-trust-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The server runs as this uid and has to create its socket in the folder.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::vector<std::string> environment = {"IPC2_RUNTIME_DIR=" + folder};
    {
        ChildProcess server("/usr/bin/setpriv",
                            {"--reuid=65534", "--regid=65534", "--clear-groups", DEMO_SERVER},
                            environment);
        ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
        // The same commands with and without --trust-uid. The uid is given as a number and as a
        // name, before and after the operation, and once as the second of two. list succeeds
        // either way, and shows the missing trust in the server's row.
        const struct {
            std::vector<std::string> args;
            int status;
            const char* part;  // of standard output, or of standard error on a failure
        } cases[] = {
            {{"call", "getErrors"}, kUnreachable, "which this process does not trust"},
            {{"call", "--trust-uid", "65534", "getErrors"}, kSuccess, ""},
            {{"call", "getErrors", "--trust-uid", name}, kSuccess, ""},
            {{"ping", "--count", "1"}, kUnreachable, "which this process does not trust"},
            {{"ping", "--count", "1", "--trust-uid", name}, kSuccess, "compatible"},
            {{"stats"}, kUnreachable, "which this process does not trust"},
            {{"stats", "--trust-uid", "1", "--trust-uid", name}, kSuccess, "connections now"},
            {{"list"}, kSuccess, "which this process does not trust"},
            {{"list", "--trust-uid", "65534"}, kSuccess, "uid 65534"},
        };
        for (const auto& c : cases) {
            std::string what;
            for (const std::string& arg : c.args) {
                what += " " + arg;
            }
            SCOPED_TRACE(what);
            const Result result = Tool(c.args, environment);
            EXPECT_EQ(result.status, c.status) << result.out << result.err;
            // A refusal is explained on standard error, while a success has its text on standard
            // output.
            const std::string& text = c.status == kSuccess ? result.out : result.err;
            // An empty part is found in any text, so in those cases the status alone decides.
            EXPECT_NE(text.find(c.part), std::string::npos) << result.out << result.err;
        }
        server.Kill(SIGTERM);
        server.Wait();
    }
    std::filesystem::remove_all(folder);
}

// This process's name as the kernel keeps it, as a server records a client's.
std::string OwnProgram() {
    // Read from where the kernel keeps it, because the kernel cuts this name to 15 characters and
    // the program's path could give a longer one.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<sdb::Json> JsonLines(const std::string& output) {
    std::vector<sdb::Json> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // Lines that are no JSON are left out, such as the mark the test support sets at the end
        // of the output.
        if (sdb::Json::accept(line)) {
            lines.push_back(sdb::Json::parse(line));
        }
    }
    return lines;
}

// Stops (SIGSTOP) or resumes (SIGCONT) `process`, and waits until the kernel
// says it is so: the signal is delivered after kill returns.
bool StopOrResume(ChildProcess& process, bool stop) {
    process.Kill(stop ? SIGSTOP : SIGCONT);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(process.Pid()) + "/stat");
        const std::string all((std::istreambuf_iterator<char>(stat)),
                              std::istreambuf_iterator<char>());
        // The line reads "pid (name) state ...", and the name may itself contain ") ". The last
        // one is searched for, so that "42 (a) b) T 1" gives T and not b.
        const auto at = all.rfind(") ");
        // T is the state of a stopped process. To resume, another state is enough, since the
        // process may be running or already asleep again.
        if (at != std::string::npos && at + 2 < all.size() && (all[at + 2] == 'T') == stop) {
            return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// The server keeps a session's client name from its registerClient and a
// client's program from its accept: a monitor that attached later selects
// the session by its name, and a client that has ended is still named.
TEST(Monitor, NamesASessionTakenBeforeItAttachedAndTheProgramOfAClientThatEnded) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    auto root = sdb::ISpecdbi::Connect();
    ASSERT_TRUE(root);
    // Taken before either monitor exists, so neither of them can have seen this registerClient
    // call.
    const auto session = root->registerClient("early");
    ASSERT_TRUE(session);
    const std::string program = OwnProgram();
    ASSERT_FALSE(program.empty());

    ChildProcess early(SPECDBI_TOOL, {"monitor", "--json", "--client", "early", "--count", "1"});
    // Stopped while the client runs and ends, so that its line is made after.
    ChildProcess ended(SPECDBI_TOOL,
                       {"monitor", "--json", "--operation", "getErrors", "--count", "1"}, {}, true);
    ASSERT_TRUE(WaitForWatchers(2));
    // First attached, then stopped: the server already has it as a watcher and keeps the event of
    // the call below for it.
    ASSERT_TRUE(StopOrResume(ended, true));
    session->getErrorDescription("none");
    // Tool returns after the client process has ended, so by the time the monitor is resumed there
    // is no process left to look the name up from.
    const Result call = Tool({"call", "--client", "gone", "getErrors"});
    EXPECT_EQ(call.status, kSuccess) << call.err;
    ASSERT_TRUE(StopOrResume(ended, false));
    ASSERT_EQ(early.Stop(30s), kSuccess) << early.Errors();
    ASSERT_EQ(ended.Stop(30s), kSuccess) << ended.Errors();
    early.WaitForLine("\x01 output ended", 5s);
    ended.WaitForLine("\x01 output ended", 5s);

    sdb::Json seen;
    for (const sdb::Json& line : JsonLines(early.Output())) {
        if (line["event"] == "call") {
            seen = line;
        }
    }
    ASSERT_FALSE(seen.is_null()) << early.Output();
    EXPECT_EQ(seen["operation"], "getErrorDescription");
    EXPECT_EQ(seen["client"], "early");
    EXPECT_EQ(seen["program"], program);
    EXPECT_NE(seen["peer"].get<std::string>().find(" (" + program + ")"), std::string::npos)
        << seen;

    sdb::Json gone;
    for (const sdb::Json& line : JsonLines(ended.Output())) {
        if (line["event"] == "call") {
            gone = line;
        }
    }
    ASSERT_FALSE(gone.is_null()) << ended.Output();
    EXPECT_EQ(gone["client"], "gone");
    EXPECT_EQ(gone["program"], "specdbi");
    const std::string peer = gone["peer"];
    // Equal only when " (specdbi)" is the very end of the peer's text.
    EXPECT_EQ(peer.size() - peer.rfind(" (specdbi)"), std::string(" (specdbi)").size()) << peer;

    // The statistics' open connections and a capture say the same.
    const Result stats = Tool({"stats", "--json"});
    ASSERT_EQ(stats.status, kSuccess) << stats.err;
    bool listed = false;
    const sdb::Json figures = sdb::Json::parse(stats.out);
    for (const sdb::Json& c : figures["open_connections"]) {
        if (c["client"] == "early") {
            EXPECT_EQ(c["program"], program) << c;
            listed = true;
        }
    }
    EXPECT_TRUE(listed) << stats.out;
    const Result text = Tool({"stats"});
    EXPECT_NE(text.out.find("(" + program + ")  client \"early\""), std::string::npos) << text.out;

    const std::string file = Folder() + "/named.capture";
    // One record, from a session that was opened long before this capture. Its client name and
    // program must therefore come from what the server has kept.
    CaptureWhile(file, 1, [&] { session->getErrorDescription("again"); });
    std::ifstream in(file, std::ios::binary);
    CaptureHeader header;
    ASSERT_FALSE(ReadHeader(in, header));
    EXPECT_EQ(header.version, kCaptureVersion);
    CaptureRecord record;
    bool got = false;
    ASSERT_FALSE(ReadRecord(in, record, got));
    ASSERT_TRUE(got);
    EXPECT_EQ(record.client, "early");
    EXPECT_EQ(record.program, program);
}

// A server that accepts, gets through the handshake and then never answers.
class StalledServer {
  public:
    explicit StalledServer(std::string path) : path_(std::move(path)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        // Each step needs the one before it. If one fails, ready_ stays false, no thread starts,
        // and the test finds out through Ready.
        ready_ = listener_ >= 0 &&
                 ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(listener_, 16) == 0;
        if (ready_) {
            thread_ = std::thread([this] { Run(); });
        }
    }
    // The thread is told to stop and joined before the connections are closed, because it adds to
    // held_ until it ends. It looks at stop_ at least each 100 ms while nobody connects.
    ~StalledServer() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
        ::unlink(path_.c_str());
    }
    bool Ready() const { return ready_; }

  private:
    // Builds a message: nine bytes of header and then the payload. The first four bytes are the
    // payload's length with the low byte first, the next four stay zero, and byte 8 is the kind. A
    // payload of 300 bytes starts with 44, 1, 0, 0.
    static std::vector<std::uint8_t> Frame(std::uint8_t kind, std::vector<std::uint8_t> payload) {
        std::vector<std::uint8_t> frame(9, 0);
        const auto n = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) {
            frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        frame[8] = kind;
        frame.insert(frame.end(), payload.begin(), payload.end());
        return frame;
    }
    // Takes one connection at a time through the handshake: it sends the welcome, reads the
    // client's hello and sends the ready message. After that it goes back to waiting and reads
    // nothing more from that connection, which is the silence the test needs.
    void Run() {
        // The welcome: magic, transport version 1, no checksum, no modules.
        const auto welcome = Frame(1, {'i', 'p', 'c', '2', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const auto ready = Frame(3, {});
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 100) != 1) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Kept open until the destructor. If it were closed, the client would see a lost
            // connection and would not have to rely on its time limit.
            held_.push_back(fd);
            std::uint8_t header[9];
            // With MSG_NOSIGNAL a client that has already left causes an error here and not a
            // SIGPIPE, which would end the test program.
            if (::send(fd, welcome.data(), welcome.size(), MSG_NOSIGNAL) < 0 ||
                !specdbi_test::ReceiveExactly(fd, header, sizeof header, 5000)) {
                continue;
            }
            std::uint32_t length = 0;
            std::memcpy(&length, header, 4);
            // At most 64 KiB are set aside, whatever length was announced. For a longer hello the
            // sizes then differ, and the ready message is not sent.
            std::vector<std::uint8_t> hello(std::min<std::uint32_t>(length, 64 * 1024));
            if (hello.size() == length &&
                specdbi_test::ReceiveExactly(fd, hello.data(), hello.size(), 5000)) {
                [[maybe_unused]] const auto sent =
                    ::send(fd, ready.data(), ready.size(), MSG_NOSIGNAL);
            }
        }
    }

    const std::string path_;
    int listener_ = -1;
    bool ready_ = false;
    // Set by the destructor while the thread reads it, hence atomic.
    std::atomic<bool> stop_{false};
    std::vector<int> held_;  // by the accepting thread until it is joined
    std::thread thread_;
};

// Every watch command ends, failed, against a server that stops answering
// after the handshake, and `list` goes on to the next server.
TEST(Watch, CommandsEndWhenTheServerNeverAnswers) {
    DemoServer server;
    ASSERT_TRUE(server.ready) << server.process.Errors();
    // Both servers are in one folder, and A_STALLED comes before SPECDBI by name, so list has to
    // get past the silent one to show the other.
    const StalledServer stalled(Folder() + "/A_STALLED");
    ASSERT_TRUE(stalled.Ready());
    const std::string said = "the server A_STALLED did not answer in time";
    // monitor and capture are given --seconds, so that they have an end of their own to reach. For
    // list the silent server is one row among others, and the command still succeeds.
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"stats", {"stats", "--server", "A_STALLED"}, kCallFailed},
        {"monitor", {"monitor", "--server", "A_STALLED", "--seconds", "2"}, kCallFailed},
        {"capture",
         {"capture", Folder() + "/stalled.capture", "--server", "A_STALLED", "--seconds", "2"},
         kCallFailed},
        {"list", {"list"}, kSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = Tool(c.args);
        EXPECT_EQ(result.status, c.status) << result.out << result.err;
        // The message stands in a different place for each: capture gives it on standard output as
        // the reason it stopped, list in the server's row, and the others on standard error.
        if (std::string(c.what) == "capture") {
            EXPECT_NE(result.out.find("stopped: the server did not answer in time"),
                      std::string::npos)
                << result.out;
        } else if (std::string(c.what) == "list") {
            EXPECT_NE(result.out.find("A_STALLED  live  (" + said + ")\n"), std::string::npos)
                << result.out;
            EXPECT_NE(result.out.find("SPECDBI  live  specdbi_demo_server"), std::string::npos)
                << result.out;
        } else {
            EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
        }
    }
}

// A monitor with --seconds ends, failed, when its server is stopped while it
// watches.
TEST(Monitor, EndsWhenItsServerIsStoppedWhileItWatches) {
    // Started directly and not through DemoServer, which has no way to ask for a process group of
    // its own, as stopping the server needs.
    ChildProcess server(DEMO_SERVER, {}, {}, true);
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    ChildProcess monitor(SPECDBI_TOOL, {"monitor", "--seconds", "3"});
    ASSERT_TRUE(WaitForWatchers(1));
    ASSERT_TRUE(StopOrResume(server, true));
    const int status = monitor.Stop(30s);
    // Resumed before the checks: a stopped process acts on SIGTERM only once it runs again, and
    // the Wait at the end depends on that.
    StopOrResume(server, false);
    EXPECT_EQ(status, kCallFailed) << monitor.Errors();
    EXPECT_NE(monitor.Errors().find("the server SPECDBI did not answer in time"), std::string::npos)
        << monitor.Errors();
    server.Kill(SIGTERM);
    server.Wait();
}

}  // namespace
}  // namespace specdbi_cli
