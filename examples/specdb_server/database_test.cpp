// The database file: the shipped one is the demo engine's database, a bad one
// is refused with the place of its bad value (also one nested too deep or
// holding a number too large), and the server process refuses to start on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "specdb_server/database.h"
#include "support/child_process.h"

namespace specdb_demo {
namespace {

using namespace std::chrono_literals;

// Resources are compared field by field because Resource has no operator==. The size is asserted
// first, since the loop indexes both vectors.
TEST(DatabaseFile, ShippedFileIsTheDemoDatabase) {
    const SpecDatabase loaded = LoadDatabase(SPECDBI_DEMO_DATABASE);
    const SpecDatabase built = MakeDemoDatabase();
    EXPECT_EQ(loaded.items, built.items);
    EXPECT_EQ(loaded.tests, built.tests);
    EXPECT_EQ(loaded.errors, built.errors);
    ASSERT_EQ(loaded.resources.size(), built.resources.size());
    for (std::size_t i = 0; i < built.resources.size(); ++i) {
        EXPECT_EQ(loaded.resources[i].technical_mri, built.resources[i].technical_mri);
        EXPECT_EQ(loaded.resources[i].service_mri, built.resources[i].service_mri);
        EXPECT_EQ(loaded.resources[i].id, built.resources[i].id);
        EXPECT_EQ(loaded.resources[i].service_name, built.resources[i].service_name);
    }
}

// A file in the test's own folder, removed afterwards.
class TempFile {
  public:
    // The object's address in the name keeps two files alive at once in a process apart. The
    // unnamed stream is closed at the end of its statement, so the text is fully written before a
    // test passes the path on.
    explicit TempFile(const std::string& text)
        : path_(testing::TempDir() + "specdb_database_test_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json") {
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    // A copy would remove the file in its destructor while the other object still names it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The shipped database with one value replaced.
std::string ShippedWith(const char* pointer, const specdbi::Json& value) {
    // The pointer may also name a key that isn't there yet: "/extra" or "/errors/0/colour" adds a
    // field, while "/items/0/csn" replaces one.
    specdbi::Json document = DatabaseJson(MakeDemoDatabase());
    document[specdbi::Json::json_pointer(pointer)] = value;
    return document.dump();
}

// The shipped database with one value replaced by a text of JSON, which
// need not be a value nlohmann-json could hold or print.
std::string ShippedWithText(const char* pointer, const std::string& text) {
    // The marker includes its quotes, so the replacement lands as bare JSON: with -1e400 the
    // result reads "index_nr":-1e400, not a string. Working on the dumped text avoids building the
    // value in memory.
    const std::string marker = "\"the value in its place\"";
    std::string document = ShippedWith(pointer, "the value in its place");
    document.replace(document.find(marker), marker.size(), text);
    return document;
}

// Far beyond the depth bound, yet 2000000 bytes of nested arrays or 6000001 of nested objects stay
// under LoadDatabase's size limit, so it is the depth that gets refused.
constexpr std::size_t kMillion = 1000000;

// A depth of 2 gives "[[]]".
std::string NestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// The place of an array nested so deep under index_nr of items[2]'s first
// data element (at the sixth level) that its level beyond the bound is refused.
std::string DeepIndexPlace() {
    std::string place = "items[2].ei_data_list[0].index_nr";
    // The array directly at index_nr is level 6, after the document, items, the item, ei_data_list
    // and its element. With a bound of 64 the loop adds 59 "[0]", which names the array at level
    // 65.
    for (std::size_t level = 6; level <= specdbi::kMaxJsonDepth; ++level) {
        place += "[0]";
    }
    return place + ": nested deeper than 64 levels";
}

// {"a":{"a":...0...}}
std::string NestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "0" + std::string(depth, '}');
}

// The place of the level beyond the bound in NestedObjects at "extra" (the
// second level).
std::string DeepExtraPlace() {
    std::string place = "extra";
    // The object at "extra" is level 2, so with a bound of 64 the 63 steps of ".a" lead to level
    // 65, the first one refused.
    for (std::size_t level = 3; level <= specdbi::kMaxJsonDepth + 1; ++level) {
        place += ".a";
    }
    return place + ": nested deeper than 64 levels";
}

// Takes out a whole top-level part; the other parts stay valid, so the missing key is the only
// error to find.
std::string ShippedWithout(const char* key) {
    specdbi::Json document = DatabaseJson(MakeDemoDatabase());
    document.erase(key);
    return document.dump();
}

// `what` also becomes the test's name, so it must stay unique once its spaces are replaced.
struct BadFile {
    const char* what;
    std::string text;
    std::string where;  // what the message says after the file's path
};

// GoogleTest calls this to show the parameter; it keeps texts that run to megabytes out of the
// output.
void PrintTo(const BadFile& c, std::ostream* out) {
    *out << c.what;
}

class DatabaseFileRefused : public testing::TestWithParam<BadFile> {};

// rfind with position 0 matches only at the start, so this is a prefix test: `where` may stop
// early, as the "not JSON" case does before the parser's own wording. An exception of another type
// is not caught here and fails the test.
TEST_P(DatabaseFileRefused, NamesTheFileAndTheBadValue) {
    const TempFile file(GetParam().text);
    try {
        LoadDatabase(file.path());
        ADD_FAILURE() << "loaded";
    } catch (const DatabaseError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(file.path() + ": " + GetParam().where, 0), 0u) << message;
    }
}

// Each text has one fault, so the expected place does not depend on the order of the checks. The
// exception is the resource holding only an id, which lacks three fields: technical_mri is named
// because it comes first in kResourceFields.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseFileRefused,
    testing::Values(
        BadFile{"not JSON", "{\"items\": [\n  {,\n]}", "not JSON: [json.exception.parse_error"},
        BadFile{"not an object", "[]", "expected an object, got array"},
        BadFile{"wrong type deep in an item", ShippedWith("/items/2/ei_data_list/0/index_nr", "1"),
                "items[2].ei_data_list[0].index_nr: expected integer, got string"},
        BadFile{"unknown enumerator in a test", ShippedWith("/tests/1/scope", "SCOPE_ALL"),
                "tests[1].scope: unknown Scope enumerator \"SCOPE_ALL\""},
        BadFile{"unknown field of an error", ShippedWith("/errors/0/colour", "red"),
                "errors[0].colour: not a field of Error"},
        BadFile{"missing part", ShippedWithout("tests"),
                "tests: missing: a required part of a database"},
        BadFile{"unknown part", ShippedWith("/extra", 1), "extra: not a part of a database"},
        BadFile{"resource with a number", ShippedWith("/resources/3/id", 4),
                "resources[3].id: expected string, got number"},
        BadFile{"resource without a field", ShippedWith("/resources/1", {{"id", "X"}}),
                "resources[1].technical_mri: missing: a required field of a resource"},
        BadFile{"value nested a million deep",
                ShippedWithText("/items/2/ei_data_list/0/index_nr", NestedArrays(kMillion)),
                DeepIndexPlace()},
        BadFile{"objects nested a million deep", ShippedWithText("/extra", NestedObjects(kMillion)),
                DeepExtraPlace()},
        BadFile{"number beyond a double",
                ShippedWithText("/items/2/ei_data_list/0/index_nr", "-1e400"),
                "items[2].ei_data_list[0].index_nr: -1e400 is out of the range of a number"}),
    [](const testing::TestParamInfo<BadFile>& info) {
        // GoogleTest takes only letters, digits and underscores in parameter names, so "not JSON"
        // becomes "not_JSON". The cast is needed because isalnum is undefined for negative char
        // values.
        std::string name = info.param.what;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(DatabaseFile, MissingFileIsRefused) {
    EXPECT_THROW(LoadDatabase(testing::TempDir() + "no-such-database.json"), DatabaseError);
}

// The process must exit by itself with status 1 and put the loader's message, path and place
// included, on standard error.
TEST(DatabaseFile, ServerProcessRefusesABadFileBeforeServing) {
    const TempFile file(ShippedWith("/items/0/csn", 17));
    specdbi_test::ChildProcess server(DEMO_SERVER, {file.path()});
    EXPECT_EQ(server.Wait(10s), 1);
    EXPECT_NE(server.Errors().find(file.path() + ": items[0].csn: expected string, got number"),
              std::string::npos)
        << server.Errors();
    EXPECT_EQ(server.Output(), "");  // never ready
}

// Expecting status 1 and the message tells an orderly refusal from a crash, such as a stack
// exhausted by recursion over the nesting.
TEST(DatabaseFile, ServerProcessRefusesAFileNestedAMillionDeepAtStart) {
    const TempFile file(
        ShippedWithText("/items/2/ei_data_list/0/index_nr", NestedArrays(kMillion)));
    specdbi_test::ChildProcess server(DEMO_SERVER, {file.path()});
    EXPECT_EQ(server.Wait(10s), 1);
    EXPECT_NE(server.Errors().find(file.path() + ": " + DeepIndexPlace()), std::string::npos)
        << server.Errors();
    EXPECT_EQ(server.Output(), "");  // never ready
}

TEST(DatabaseFile, ServerProcessServesTheFileItIsGiven) {
    SpecDatabase one = MakeDemoDatabase();
    // Cut to one item, the database differs from the shipped one, which has at least three, so the
    // answer shows that the given file is served and not the default.
    one.items.resize(1);
    const TempFile file(DatabaseJson(one).dump());
    // Declared after `file`, so the server object is destroyed first and the file outlives it.
    specdbi_test::ChildProcess server(DEMO_SERVER, {file.path()});
    // The client below may connect only once the server has announced itself, so a failure here
    // ends the test.
    ASSERT_TRUE(server.WaitForLine("ready", 10s)) << server.Errors();
    const auto session = specdbi::ISpecdbi::Connect()->getServer();
    EXPECT_EQ(session->getFilteredEiItems(specdbi::SCOPE_RD), one.items);
    EXPECT_NE(server.Errors().find("serving 1 items"), std::string::npos) << server.Errors();
}

}  // namespace
}  // namespace specdb_demo
