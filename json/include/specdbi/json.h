// JSON forms of the interface's values, on nlohmann-json.
//
// Every enumeration, record, list and value set of the interface (and the
// texts, integers and booleans they are made of) has a JSON form:
//
//   enumeration   the enumerator's name ("SCOPE_RD"); a value that names no
//                 enumerator as its number (42)
//   record        an object keyed by the field names of the interface
//                 description ("technical_mri", "oldID"), in declaration
//                 order; an unset optional field is left out
//   list, value set   an array of its elements' forms, in order
//   text          a JSON string holding the text's bytes as they are
//   integer, boolean  a JSON number, a JSON boolean
//
// FromJson reads exactly these forms back, with two allowances: an enumeration
// may be given by its number whether or not the value has a name, and an
// optional field may be given as null, meaning unset. Anything else (a wrong
// type, an unknown enumerator name, a number out of the 32-bit range, a missing
// required field, a field the record does not have) raises JsonError naming
// where it is ("ei_data_list[3].index_nr"); no default is ever filled in.
//
// FromJson(ToJson(v)) == v for every value v.
//
// ParseJson reads a JSON text into a Json as Json::parse does (the same
// errors for text that is no JSON, the last value of a repeated key at that
// key's first place), with three differences: arrays and objects nest at most
// kMaxJsonDepth levels (a value a level deeper raises JsonError naming where
// it is: "items[2].ei_data_list[0]...: nested deeper than 64 levels"); a
// number beyond the range of a double raises JsonError at its place instead of
// nlohmann::json::out_of_range; and an object's keys cost time in proportion
// to their number, not its square. Text from outside is parsed with it.
//
// Texts on the wire are plain bytes. nlohmann-json keeps them unchanged, but
// dump() refuses a text that is not valid UTF-8 unless it is told what to do
// with it (nlohmann::json::error_handler_t).
//
// This is the target specdbi::json; the core target specdbi::specdbi does not
// depend on it or on nlohmann-json.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <specdbi/datamodel.h>

namespace trevik::iface::specdbi {

// Objects keep their keys in the order written, so a record reads in the
// order of its declaration. A nlohmann::json converts to it implicitly.
using Json = nlohmann::ordered_json;

// A JSON text that is not the form of the type asked for.
class JsonError : public std::runtime_error {
  public:
    JsonError(std::string path, std::string reason);

    // Where the bad value is, from the value passed to FromJson: field names
    // joined by ".", list positions as "[n]" ("ei_data_list[3].index_nr",
    // "[0].id"); empty when it is that value itself.
    const std::string& path() const noexcept { return path_; }
    // What is wrong with it ("expected string, got number").
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

// The deepest nesting of arrays and objects that ParseJson reads: the
// document itself is level 1. The deepest form (a database's items, each
// with its data and their enumerators) needs a handful of levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Raises nlohmann::json::parse_error for text that is no JSON, and JsonError
// for JSON nested too deep or holding a number too large (see above).
Json ParseJson(std::string_view text);
Json ParseJson(std::istream& in);

// Defined for every enumeration, record, list and value set, and for
// std::string, std::int32_t and bool.
template <class T>
Json ToJson(const T& value);

template <class T>
T FromJson(const Json& json);

}  // namespace trevik::iface::specdbi
