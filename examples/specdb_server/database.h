// The demo server's spec database: a handful of engine-information items,
// service tests and errors of a print engine, held in memory.
//
// A real server loads its database from the engine's data files; this
// one builds a small fixed set in code so that every query has something to
// answer. The database is immutable once built, which lets every session share
// it without locking.
#pragma once

#include <specdbi/specdbi.h>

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

}  // namespace specdb_demo
