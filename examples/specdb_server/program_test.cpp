// The server program as a person meets it: --help and --version, usage
// errors, a second server on a held name, whose failure is one line naming
// the holder, and its default database, the one of the prefix it lies in.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <specdbi/specdbi.h>

#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using specdbi_test::ChildProcess;

// Starts the server program with various arguments and checks its exit status and both output
// streams. The table-driven cases cover runs that end by themselves: help and version print to
// standard output with status 0, usage errors to standard error with status 2. The last test
// starts two servers on one name and expects the second to fail while the first stays in service.
struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;    // a piece of standard output; "" when it must be empty
    std::string error;  // a piece of standard error; "" when it must be empty
};

// Makes gtest show the label of a failed case and not its raw fields.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.what;
}

class ServerProgram : public testing::TestWithParam<Case> {};

TEST_P(ServerProgram, ExitsAndPrintsAsExpected) {
    const Case& c = GetParam();
    ChildProcess server(DEMO_SERVER, c.args);
    const int status = server.Stop(10s);
    EXPECT_EQ(status, c.status);
    const std::string out = server.Output();
    const std::string errors = server.Errors();
    // Emptiness needs its own branch, because find("") succeeds in any string and would let
    // unexpected output pass.
    if (c.out.empty()) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
    }
    if (c.error.empty()) {
        EXPECT_EQ(errors, "");
    } else {
        EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerProgram,
    testing::Values(
        Case{"help", {"--help"}, 0, "usage: specdbi_demo_server [--no-watchers] [DATABASE]", ""},
        Case{"version",
             {"--version"},
             0,
             std::string("specdbi_demo_server ") + SPECDBI_VERSION + " (interface " +
                 trevik::iface::specdbi::kInterfaceVersion + ", protocol checksum " +
                 trevik::iface::specdbi::kProtocolChecksum + ")\n",
             ""},
        Case{"an unknown option",
             {"--bogus"},
             2,
             "",
             "usage: specdbi_demo_server [--no-watchers] [DATABASE]"},
        Case{"two databases", {"a.json", "b.json"}, 2, "", "usage: specdbi_demo_server"}),
    [](const testing::TestParamInfo<Case>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            // "an unknown option" becomes "an_unknown_option", as gtest refuses spaces in test
            // names.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(ServerOnAHeldName, FailsWithOneLineNamingTheHolder) {
    ChildProcess first(DEMO_SERVER, {});
    // The first server must hold the name before the second starts, or either of them could win
    // it.
    ASSERT_TRUE(first.WaitForLine("ready", 10s)) << first.Errors();
    ChildProcess second(DEMO_SERVER, {});
    EXPECT_EQ(second.Stop(10s), 1);
    const std::string errors = second.Errors();
    // The whole stream is compared, so one extra line would fail the test; the pid ties the
    // message to the first process.
    EXPECT_EQ(errors,
              "specdbi_demo_server: Cannot register the server \"SPECDBI\": a live server of "
              "another process (pid " +
                  std::to_string(first.Pid()) + ") holds the name\n");
    // The first server still ends with status 0, so the refused start did not bring it down.
    first.Kill(SIGTERM);
    EXPECT_EQ(first.Wait(), 0);
}

// A prefix of the test's own with a copy of the program in it, as an
// installation is: the program finds its database there or nowhere, even
// while the build tree's copy is still in place.
class InstalledProgram : public testing::Test {
  protected:
    void SetUp() override {
        if (std::filesystem::path(SPECDBI_DEMO_DATABASE_FROM_PROGRAM).is_absolute()) {
            GTEST_SKIP() << "the build names an absolute DATADIR or SBINDIR";
        }
        prefix_ = std::filesystem::path(testing::TempDir()) /
                  ("specdbi_installed_" + std::to_string(::getpid()));
        std::filesystem::remove_all(prefix_);
        std::filesystem::create_directories(prefix_ / "sbin");
        program_ = (prefix_ / "sbin" / "specdbi_demo_server").string();
        std::filesystem::copy_file(DEMO_SERVER, program_);
        database_ = (prefix_ / "sbin" / SPECDBI_DEMO_DATABASE_FROM_PROGRAM).lexically_normal();
    }
    void TearDown() override {
        if (!prefix_.empty()) {
            std::filesystem::remove_all(prefix_);
        }
    }

    std::filesystem::path prefix_;
    std::string program_;
    std::filesystem::path database_;
};

TEST_F(InstalledProgram, NamesAndServesTheDatabaseOfItsPrefix) {
    {
        ChildProcess help(program_, {"--help"});
        EXPECT_EQ(help.Stop(10s), 0);
        EXPECT_NE(help.Output().find("default " + database_.string() + ")"), std::string::npos)
            << help.Output();
    }
    std::filesystem::create_directories(database_.parent_path());
    std::filesystem::copy_file(SPECDBI_DEMO_DATABASE, database_);
    ChildProcess server(program_, {});
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    // Standard error is read apart from the output: the line may come after "ready".
    EXPECT_TRUE(server.WaitForError(" from " + database_.string() + " as SPECDBI", 10s))
        << server.Errors();
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

TEST_F(InstalledProgram, WithoutTheDatabaseOfItsPrefixFailsNamingIt) {
    ChildProcess server(program_, {});
    EXPECT_EQ(server.Stop(10s), 1);
    EXPECT_EQ(
        server.Errors().rfind("specdbi_demo_server: " + database_.string() + ": cannot be read", 0),
        0u)
        << server.Errors();
}

}  // namespace
