// The demo server's spec database: a handful of engine-information items,
// service tests and errors of a print engine, held in memory.
//
// The server process loads it from a JSON file (examples/specdb_database.json
// is the demo engine's); MakeDemoDatabase gives the same set, built into the
// program from that file, for the tests and the in-process demos. The database
// is immutable once built, which lets every session share it without locking.
//
// The file is one object:
//   {"resources": [{"technical_mri": ..., "service_mri": ..., "id": ...,
//                   "service_name": ...}, ...],
//    "items": [EiItem, ...], "tests": [Test, ...], "errors": [Error, ...]}
// with the records in their JSON forms (<specdbi/json.h>). Every key is
// required and no other is allowed.
#pragma once

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace specdb_demo {

namespace specdbi = trevik::iface::specdbi;

// A unit of the engine (a node of type SPECDBTYPE_RESOURCE in the service tree).
// Items, tests and errors hang below a resource by their service MRI.
struct Resource {
    std::string technical_mri;
    std::string service_mri;
    std::string id;
    std::string service_name;
};

struct SpecDatabase {
    std::vector<Resource> resources;
    specdbi::EiItems items;
    specdbi::Tests tests;
    specdbi::Errors errors;  // in the order the database lists them, not sorted
};

// The print engine of the demo: fuser, paper input and drum unit.
SpecDatabase MakeDemoDatabase();

// A database file that cannot be read or is not a database. The message names
// the file and where in it the bad value is ("items[2].ei_data_list[0].index_nr",
// or a line and column for text that is not JSON).
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a database file; DatabaseError when it cannot.
SpecDatabase LoadDatabase(const std::string& path);

// The file form of a database, as LoadDatabase reads it.
specdbi::Json DatabaseJson(const SpecDatabase& database);

}  // namespace specdb_demo
