// Finding the servers of this machine: the folders searched and their order,
// what in them counts as a published server, hostile folders, the TLS
// targets, and a connector reaching a server of a folder it names.

#include <ipc2/ipc2.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "peer_requests.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using namespace trevik::proglibs::ipc2;
using namespace peer_requests;
using Origin = SearchedFolder::Origin;
using State = PublishedServer::State;

// A private folder removed with everything in it.
class TempFolder {
  public:
    TempFolder() {
        // mkdtemp writes the chosen name over the six X characters in this very buffer, so the
        // string must be mutable; on success it then holds the real path.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "ipc2-find-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempFolder() {
        // The error_code overload reports a failure instead of throwing out of a destructor.
        // remove_all deletes a symbolic link itself, not what it points to, so the links the tests
        // plant are no danger to their targets.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    // A folder inside, made with `mode`.
    std::string Make(const std::string& name, mode_t mode = 0700) const {
        // mkdir filters its mode through the umask and chmod does not, so the second call makes
        // the mode exact: 0777 stays 777 even under a umask of 022, where mkdir alone would give
        // 755.
        const std::string path = path_ + "/" + name;
        ::mkdir(path.c_str(), 0700);
        ::chmod(path.c_str(), mode);
        return path;
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A socket file at `path` that nothing listens on, as a dead server leaves.
void LeaveDeadSocket(const std::string& path) {
    // bind creates the socket file, and close does not unlink it. Without a listen in between, a
    // later connect to the path is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A failed ASSERT returns from this helper only, not from the test that called it, and it
    // needs the helper to return void.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Null when `path` was not searched. The path must be spelled as the result spells it, and the
// pointer is into `found`, so it is valid only while that result lives.
const SearchedFolder* FolderOf(const PublishedServers& found, const std::string& path) {
    for (const SearchedFolder& folder : found.folders) {
        if (folder.path == path) {
            return &folder;
        }
    }
    return nullptr;
}

// Keeps the order of `found.servers`, so comparing the result with a list checks the order of the
// servers as well as their presence.
std::vector<std::string> NamesIn(const PublishedServers& found, const std::string& folder) {
    std::vector<std::string> names;
    for (const PublishedServer& server : found.servers) {
        if (server.transport == PublishedServer::Transport::kSocket && server.folder == folder) {
            names.push_back(server.name);
        }
    }
    return names;
}

// Sets an environment variable for one test, and puts the old value back.
class Variable {
  public:
    Variable(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv or unsetenv runs, since either may invalidate the
        // pointer getenv returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
            had_ = true;
        }
        // A null value removes the variable for the test, which is not the same as setting it to
        // an empty one.
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // `had_` tells a variable that was unset from one that was empty; `old_` is empty in both
    // cases.
    ~Variable() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

  private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::string old_;
    bool had_ = false;
};

TEST(ListPublishedServers, SearchesTheRuntimeFolderThenTheGivenThenTheVariablesThenTheUnits) {
    TempFolder temp;
    const std::string runtime = temp.Make("runtime");
    const std::string given = temp.Make("given");
    const std::string variable = temp.Make("variable");
    // Three entries: `variable`, an empty one between the two colons, and `given` with a trailing
    // slash. Only the first may add a folder, since the empty one names none and the last is
    // already searched as a given folder.
    const Variable services("IPC2_SERVICE_DIRS", (variable + "::" + given + "/").c_str());
    TransportOptions options;
    options.runtimeFolder = runtime;
    // `runtime` is passed a second time here and must still appear once, first, with the origin
    // kRuntime.
    const PublishedServers found = ListPublishedServers(options, {given, runtime});

    std::vector<std::pair<std::string, Origin>> expected = {
        {runtime, Origin::kRuntime}, {given, Origin::kGiven}, {variable, Origin::kVariable}};
    for (const std::string& unit : ServiceFolders()) {
        expected.emplace_back(unit, Origin::kService);
    }
    std::vector<std::pair<std::string, Origin>> searched;
    for (const SearchedFolder& folder : found.folders) {
        searched.emplace_back(folder.path, folder.origin);
    }
    EXPECT_EQ(searched, expected);  // each folder once, whichever way it is spelled
    EXPECT_NE(std::find(ServiceFolders().begin(), ServiceFolders().end(),
                        std::string("/run/specdbi-demo-server")),
              ServiceFolders().end());
}

TEST(ListPublishedServers, ListsSocketsByFolderAndNameAndProbesThemWithoutWaiting) {
    TempFolder temp;
    const std::string live = temp.Make("live");
    const std::string other = temp.Make("other");
    // A server of this process publishes in the folder its options name.
    const auto connector = std::make_shared<TestConnector>();
    TransportOptions serving;
    serving.runtimeFolder = live;
    connector->SetTransportOptions(serving);
    int object = 0;
    // Beta is published before Alpha's file is made, so the expected order Alpha, Beta cannot come
    // from the order of creation.
    connector->RegisterServerImpl("Beta", false, "Thing", &object, {}, kModules);
    LeaveDeadSocket(live + "/Alpha");
    LeaveDeadSocket(other + "/Gone");
    // Neither a link to a socket, nor a plain file, nor a runtime's own file is a server.
    ASSERT_EQ(::symlink((live + "/Beta").c_str(), (other + "/Link").c_str()), 0);
    std::ofstream(other + "/Plain") << "x";
    // A socket made just like Gone, so only the leading dot of its name can keep it out of the
    // list.
    LeaveDeadSocket(other + "/.Hidden");

    const PublishedServers found = ListPublishedServers({}, {live, other});
    EXPECT_EQ(NamesIn(found, live), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(NamesIn(found, other), (std::vector<std::string>{"Gone"}));
    // Other folders are searched too and may hold servers of this machine, so only those of the
    // two test folders are checked.
    for (const PublishedServer& server : found.servers) {
        if (server.folder == live || server.folder == other) {
            EXPECT_EQ(server.socketPath, server.folder + "/" + server.name);
            EXPECT_EQ(server.socketUid, ::geteuid());
            // Beta has a listener behind its socket; Alpha and Gone are bound files without one,
            // yet they are listed, as silent.
            EXPECT_EQ(server.state, server.name == "Beta" ? State::kAnswers : State::kSilent)
                << server.name;
        }
    }
    for (const std::string& path : {live, other}) {
        ASSERT_NE(FolderOf(found, path), nullptr);
        EXPECT_TRUE(FolderOf(found, path)->present);
        EXPECT_EQ(FolderOf(found, path)->problem, "");
        EXPECT_EQ(FolderOf(found, path)->ownerUid, ::geteuid());
    }
    // `object` is declared after `connector` and so is destroyed before it; the server is
    // unregistered while both still exist.
    connector->UnregisterServerImpl();
}

TEST(ListPublishedServers, SearchesNoHostileFolderAndBoundsAHugeOne) {
    TempFolder temp;
    const std::string real = temp.Make("real");
    // If the link to this folder were followed, Planted would show up under the link's path and
    // the last check of the loop would fail.
    LeaveDeadSocket(real + "/Planted");
    const std::string link = temp.Path() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::string open = temp.Make("open", 0777);
    LeaveDeadSocket(open + "/Planted");
    const std::string plain = temp.Path() + "/plain";
    std::ofstream(plain) << "x";
    const std::string missing = temp.Path() + "/missing";
    const std::string huge = temp.Make("huge");
    for (std::size_t i = 0; i < kMaxFolderEntries + 10; ++i) {
        // The unnamed stream closes at the end of the statement, so thousands of files are created
        // without holding thousands of descriptors.
        std::ofstream(huge + "/f" + std::to_string(i));
    }

    const PublishedServers found = ListPublishedServers({}, {link, open, plain, missing, huge});
    const struct {
        std::string path;
        bool present;
        const char* problem;
    } cases[] = {
        {link, true, "it is a symbolic link, not followed"},
        {open, true, "group or others may write it and it is not sticky (mode 777)"},
        {plain, true, "it is not a folder"},
        {missing, false, ""},
        {huge, true, "it holds more than 4096 entries; the others were not searched"},
    };
    for (const auto& c : cases) {
        const SearchedFolder* folder = FolderOf(found, c.path);
        ASSERT_NE(folder, nullptr) << c.path;
        EXPECT_EQ(folder->present, c.present) << c.path;
        EXPECT_NE(folder->problem.find(c.problem), std::string::npos) << folder->problem;
        // The find above succeeds for an empty expected text whatever the problem says. This line
        // closes that gap: for `missing` the problem must be empty, and for the other folders it
        // must not be.
        EXPECT_EQ(*c.problem == '\0', folder->problem.empty()) << folder->problem;
        EXPECT_TRUE(NamesIn(found, c.path).empty()) << c.path;
    }
}

TEST(ListPublishedServers, ListsTheTlsTargetsOfTheOptionsThenOfTheEnvironment) {
    // A variable name cannot hold a hyphen, so this is the variable form of Remote-one. The option
    // of that name takes precedence, and the target must appear once, with the option's address.
    const Variable shadowed("IPC2_CONNECT_Remote_one", "tls://shadowed.example:1");
    const Variable second("IPC2_CONNECT_ZZ_REMOTE", "tls://10.1.2.3:7450");
    const Variable empty("IPC2_CONNECT_ZZ_EMPTY", "");
    TransportOptions options;
    options.runtimeFolder = "/nonexistent-ipc2-folder";
    options.tlsConnect["Remote-one"] = "tls://printer-17.example:7450";
    // An empty address keeps a name on this machine, its variable unread.
    const Variable local("IPC2_CONNECT_ZZ_LOCAL", "tls://10.9.9.9:1");
    options.tlsConnect["ZZ_LOCAL"] = "";
    std::vector<std::pair<std::string, std::string>> targets;
    for (const PublishedServer& server : ListPublishedServers(options).servers) {
        if (server.transport == PublishedServer::Transport::kTls) {
            EXPECT_EQ(server.state, State::kNotProbed);
            EXPECT_TRUE(server.socketPath.empty());
            targets.emplace_back(server.name, server.tlsAddress);
        }
    }
    // Others of the test's environment may come between; these in this order.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Remote-one", "tls://printer-17.example:7450"}, {"ZZ_REMOTE", "tls://10.1.2.3:7450"}};
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& target : targets) {
        // The filter also lets through what must not be listed: Remote_one, ZZ_EMPTY and ZZ_LOCAL.
        // Any of them in the result would make the comparison fail.
        if (target.first == "Remote-one" || target.first.rfind("ZZ_", 0) == 0 ||
            target.first == "Remote_one") {
            ours.push_back(target);
        }
    }
    EXPECT_EQ(ours, expected);
}

// A client names the folder of a server in another process by its options,
// as a tool does for a folder it found, whatever the environment says.
TEST(RuntimeFolderOption, ReachesAServerOfThatFolderInAnotherProcess) {
    // Declared first and so destroyed last: the folder is removed after the server, the connection
    // and the watcher are gone.
    TempFolder temp;
    const std::string folder = temp.Make("served");
    specdbi_test::ChildProcess server(PEER_SERVER, {"Faraway"}, {"IPC2_RUNTIME_DIR=" + folder});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    // Set after the child has started, so it changes only this process, whose environment now
    // names an empty folder.
    const Variable elsewhere("IPC2_RUNTIME_DIR", temp.Make("elsewhere").c_str());
    const auto connector = std::make_shared<TestConnector>();
    // Shows that the environment alone does not lead to the server, so the connection below
    // succeeds because of the option.
    EXPECT_THROW(connector->ConnectImpl("Faraway", "", kModules), ConnectFailed);
    TransportOptions options;
    options.runtimeFolder = folder;
    connector->SetTransportOptions(options);
    const auto connection = connector->ConnectImpl("Faraway", "", kModules);
    EXPECT_EQ(BytesOf(connection->Send(Request(1, {4, 2}), true)), (Bytes{4, 2}));
    // A watcher too.
    const auto watcher = Watcher::Attach("Faraway", options);
    WatchServerInfo info;
    EXPECT_TRUE(watcher->Info(info));
    // The pid ties the answer to the child process started above, not to some other server of the
    // same name.
    EXPECT_EQ(info.pid, static_cast<std::uint32_t>(server.Pid()));
}

}  // namespace
