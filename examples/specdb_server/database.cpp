// The demo database in memory, and its file form.
#include "specdb_server/database.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace specdb_demo {

// The shipped database file's text (demo_database_text.cpp, made by the build).
extern const char* const kDemoDatabaseText;

namespace {

// The demo's files are a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;

// The order counts: ReadResources collects the values in this order and fills a Resource by
// position, so it must match the order of that struct's members.
constexpr const char* kResourceFields[] = {"technical_mri", "service_mri", "id", "service_name"};
// Serves as both the list of allowed keys and the list of required ones, so a key added here
// becomes mandatory in every database file.
constexpr const char* kTopLevel[] = {"resources", "items", "tests", "errors"};

// An empty `where` means the file as a whole is at fault and leaves that part out: "a.json: cannot
// be opened" as against "a.json: tests: missing: ...". Being noreturn, it lets Read end in a catch
// block without a return value.
[[noreturn]] void Fail(const std::string& path, const std::string& where,
                       const std::string& reason) {
    throw DatabaseError(path + ": " + (where.empty() ? "" : where + ": ") + reason);
}

// "items" and "[2].csn" give "items[2].csn".
std::string Join(const std::string& key, const std::string& inner) {
    // An empty inner path means the value under `key` is itself the bad one. Returning here also
    // keeps front() below off an empty string.
    if (inner.empty()) {
        return key;
    }
    return key + (inner.front() == '[' ? "" : ".") + inner;
}

// The path in a JsonError starts at the value handed to FromJson, so the key is put in front to
// give a place counted from the top of the file. FromDocument checks that the key is present
// before calling this.
template <class T>
T Read(const std::string& path, const specdbi::Json& document, const char* key) {
    try {
        return specdbi::FromJson<T>(document.at(key));
    } catch (const specdbi::JsonError& e) {
        Fail(path, Join(key, e.path()), e.reason());
    }
}

// An entry must be an object with exactly the four known fields, all strings; the first breach
// throws. An empty array is accepted and gives no resources.
std::vector<Resource> ReadResources(const std::string& path, const specdbi::Json& list) {
    if (!list.is_array()) {
        Fail(path, "resources", std::string("expected array, got ") + list.type_name());
    }
    std::vector<Resource> resources;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string at = "resources[" + std::to_string(i) + "]";
        const specdbi::Json& entry = list[i];
        if (!entry.is_object()) {
            Fail(path, at, std::string("expected object, got ") + entry.type_name());
        }
        // Unknown fields are looked for before missing ones, so a misspelt field is reported under
        // the name it has in the file.
        for (const auto& item : entry.items()) {
            if (std::find(std::begin(kResourceFields), std::end(kResourceFields), item.key()) ==
                std::end(kResourceFields)) {
                Fail(path, at + "." + item.key(), "not a field of a resource");
            }
        }
        std::string values[4];
        for (std::size_t f = 0; f < 4; ++f) {
            const auto it = entry.find(kResourceFields[f]);
            if (it == entry.end()) {
                Fail(path, at + "." + kResourceFields[f],
                     "missing: a required field of a resource");
            }
            if (!it->is_string()) {
                Fail(path, at + "." + kResourceFields[f],
                     std::string("expected string, got ") + it->type_name());
            }
            values[f] = it->get<std::string>();
        }
        resources.push_back({values[0], values[1], values[2], values[3]});
    }
    return resources;
}

// A database from a parsed document; `origin` names it in errors.
SpecDatabase FromDocument(const std::string& origin, const specdbi::Json& document) {
    if (!document.is_object()) {
        Fail(origin, "", std::string("expected an object, got ") + document.type_name());
    }
    for (const auto& item : document.items()) {
        if (std::find(std::begin(kTopLevel), std::end(kTopLevel), item.key()) ==
            std::end(kTopLevel)) {
            Fail(origin, item.key(), "not a part of a database");
        }
    }
    // This must come before the reads below: operator[] on a const nlohmann-json object requires
    // that the key exists.
    for (const char* key : kTopLevel) {
        if (!document.contains(key)) {
            Fail(origin, key, "missing: a required part of a database");
        }
    }
    SpecDatabase database;
    database.resources = ReadResources(origin, document["resources"]);
    database.items = Read<specdbi::EiItems>(origin, document, "items");
    database.tests = Read<specdbi::Tests>(origin, document, "tests");
    database.errors = Read<specdbi::Errors>(origin, document, "errors");
    return database;
}

}  // namespace

SpecDatabase MakeDemoDatabase() {
    // Built in at compile time from the shipped file, so the two cannot differ.
    return FromDocument("the built-in demo database", specdbi::ParseJson(kDemoDatabaseText));
}

// Failures to read, parse or convert the file all leave here as a DatabaseError that starts with
// the path.
SpecDatabase LoadDatabase(const std::string& path) {
    // With an error_code, file_size reports a missing file through `error` instead of throwing a
    // filesystem_error.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        Fail(path, "", "cannot be read: " + error.message());
    }
    // Checked before anything is parsed, so an oversized file costs no memory. A file of exactly
    // 16777216 bytes still passes.
    if (size > kMaxFileBytes) {
        Fail(path, "", "larger than " + std::to_string(kMaxFileBytes) + " bytes");
    }
    // A file whose size can be read may still refuse to open, for instance without read
    // permission.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail(path, "", "cannot be opened");
    }
    specdbi::Json document;
    try {
        document = specdbi::ParseJson(file);
    } catch (const specdbi::Json::parse_error& e) {
        Fail(path, "", std::string("not JSON: ") + e.what());
    } catch (const specdbi::JsonError& e) {
        Fail(path, e.path(), e.reason());  // nested too deep, or a number too large
    }
    return FromDocument(path, document);
}

// The inverse of FromDocument: it writes exactly the keys that one requires, so the result can be
// dumped to a file and loaded again.
specdbi::Json DatabaseJson(const SpecDatabase& database) {
    specdbi::Json resources = specdbi::Json::array();
    for (const Resource& resource : database.resources) {
        // nlohmann-json turns a braced list of pairs that each start with a string into an object,
        // so this appends one object per resource.
        resources.push_back({{"technical_mri", resource.technical_mri},
                             {"service_mri", resource.service_mri},
                             {"id", resource.id},
                             {"service_name", resource.service_name}});
    }
    return {{"resources", std::move(resources)},
            {"items", specdbi::ToJson(database.items)},
            {"tests", specdbi::ToJson(database.tests)},
            {"errors", specdbi::ToJson(database.errors)}};
}

}  // namespace specdb_demo
