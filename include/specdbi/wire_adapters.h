// The one shape in which the proxy's call sequence and the stub's receive
// skeleton take every marshaller: SizeOf, Encode and Decode with the stream,
// the connection and the interface brokers, whether the marshaller takes the
// brokers (WithBrokers) or not (Plain). Texts, integers and booleans go
// through the stream itself (remote_wire.h) rather than the runtime's
// marshallers.
#pragma once

#include <cstdint>
#include <string>

#include <ipc2/ipc2.h>
#include <specdbi/remote_wire.h>
#include <specdbi/wire_format.h>
#include <specdbi/wire_word.h>

namespace trevik::iface::specdbi {

// How a value travels: through its marshaller, which takes the interface
// brokers (WithBrokers) or not (Plain). Both give the one shape that the call
// sequence and the receive skeleton use.
template <class Marshaller>
struct Plain {
    template <class T>
    static std::int32_t SizeOf(const T& value) {
        return Marshaller::SizeOf(value);
    }
    template <class T>
    static void Encode(const detail::Stream& stream, const T& value,
                       const detail::Connection& connection, const detail::Brokers&) {
        Marshaller::Encode(stream, value, connection);
    }
    static auto Decode(const detail::Stream& stream, const detail::Connection& connection,
                       const detail::Brokers&) {
        return Marshaller::Decode(stream, connection);
    }
};

// Texts, integers and booleans in the runtime's forms through the stream
// itself (see detail::WriteText).
template <>
struct Plain<ipc2::StringMarshaller> {
    static std::int32_t SizeOf(const std::string& value) {
        return ipc2::StringMarshaller::SizeOf(value);
    }
    static void Encode(const detail::Stream& stream, const std::string& value,
                       const detail::Connection&, const detail::Brokers&) {
        detail::WriteText(stream, value);
    }
    static std::string Decode(const detail::Stream& stream, const detail::Connection& connection,
                              const detail::Brokers&) {
        return detail::ReadText(stream, connection);
    }
};

template <>
struct Plain<ipc2::IntMarshaller> {
    static std::int32_t SizeOf(std::int32_t value) { return ipc2::IntMarshaller::SizeOf(value); }
    static void Encode(const detail::Stream& stream, std::int32_t value, const detail::Connection&,
                       const detail::Brokers&) {
        wire::WriteWord(stream, value);
    }
    static std::int32_t Decode(const detail::Stream& stream, const detail::Connection&,
                               const detail::Brokers&) {
        return wire::ReadWord(stream);
    }
};

template <>
struct Plain<ipc2::BoolMarshaller> {
    static std::int32_t SizeOf(bool value) { return ipc2::BoolMarshaller::SizeOf(value); }
    static void Encode(const detail::Stream& stream, bool value, const detail::Connection&,
                       const detail::Brokers&) {
        const std::uint8_t byte = value ? 1 : 0;
        stream->Write(&byte, kWireFlagSize);
    }
    static bool Decode(const detail::Stream& stream, const detail::Connection&,
                       const detail::Brokers&) {
        return *stream->Read(kWireFlagSize) != 0;
    }
};

template <class Marshaller>
struct WithBrokers {
    template <class T>
    static std::int32_t SizeOf(const T& value) {
        return Marshaller::SizeOf(value);
    }
    template <class T>
    static void Encode(const detail::Stream& stream, const T& value,
                       const detail::Connection& connection, const detail::Brokers& brokers) {
        Marshaller::Encode(stream, value, connection, brokers);
    }
    static auto Decode(const detail::Stream& stream, const detail::Connection& connection,
                       const detail::Brokers& brokers) {
        return Marshaller::Decode(stream, connection, brokers);
    }
};

}  // namespace trevik::iface::specdbi
