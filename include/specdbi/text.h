// Text conversion of the interface's values.
//
// ToString<T> writes a value into a fresh, default-formatted string stream in
// the classic locale and returns the text, so neither the width, fill or
// precision of a caller's stream nor a global locale ever applies. The library
// provides it for exactly these types:
//
//   std::uint8_t         the byte itself as one character (48 gives "0")
//   std::int32_t, std::int64_t   decimal, "-" before negative values
//   double               general notation, 6 significant digits ("1.23457e+06")
//   bool                 "1" or "0"
//   std::string          the text unchanged
//   std::shared_ptr<IServerSession>, std::shared_ptr<ISpecdbi>,
//   std::shared_ptr<InterfaceBrokers>   the address, as pointer insertion writes it
//   every record         its toString()
//   every list and value set   "[" elements separated by ", " "]"
//   every enumeration    the enumerator's name, or "unknown <type>"
//   RemoteCallError::Reason (<specdbi/failures.h>)   likewise: "kConnectionLost"
//
// FromString<E> exists for the enumerations only. It accepts exactly an
// enumerator's name (same length, same bytes: no blanks, no other case, no
// abbreviation, no number). Any other text raises the fatal report
// "Value is not a <type>: <text>" and yields the enumerator with value 0.
//
// TryFromString<E>, for the same enumerations, accepts exactly the same
// names and yields the enumerator, or std::nullopt for any other text; it
// never reports. For text from outside, where a wrong name must not be taken
// for the enumerator 0.
#pragma once

#include <optional>
#include <string>

namespace trevik::iface::specdbi {

class ISpecdbi;
class IServerSession;
struct InterfaceBrokers;

template <class T>
std::string ToString(const T& value);

template <class E>
E FromString(const std::string& text);

template <class E>
std::optional<E> TryFromString(const std::string& text);

}  // namespace trevik::iface::specdbi
