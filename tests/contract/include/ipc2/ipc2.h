// The IPC runtime exactly as its published contract declares it, and nothing
// more: no inline bodies, no data members, none of this stand-in's own
// helpers. The library's marshalling is compiled against this header (see
// CMakeLists.txt here), so a call of anything a real runtime may not have
// fails that build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trevik::proglibs::ipc2 {

// Declares what marshalling code needs to carry calls between objects on the two sides of a
// connection. Values go into and out of a ByteStream through the marshaller structs, whose SizeOf
// lets a caller choose a stream's capacity before encoding. ConnectionHandler sends such streams
// and hands out stubs and proxies, taking a factory for each kind. Streams, stubs, proxies and
// connections are passed as shared pointers, so their holders share ownership.
class StreamUnderflow : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class StreamOverflow : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ByteStream {
  public:
    explicit ByteStream(std::size_t capacity);
    explicit ByteStream(std::vector<std::uint8_t> bytes);
    void Write(const void* bytes, std::size_t n);
    // The result is a bare pointer without a length, so the caller has to remember n and stay
    // within it.
    const std::uint8_t* Read(std::size_t n);
    // A span owns nothing: copy the bytes out, as the copy failure test does into a vector, if
    // they must outlive the stream.
    std::span<const std::uint8_t> Bytes() const;
    std::size_t Remaining() const;
};

// Declared early because IStub::Receive and the factory types name it, while its own definition
// below needs IStub and those types.
class ConnectionHandler;

class IProxy {
  public:
    virtual ~IProxy();
    virtual std::int32_t GetObjectId() = 0;
    virtual void IncreaseReferenceCount() = 0;
};

class IStub {
  public:
    virtual ~IStub();
    virtual std::int32_t GetObjectId() = 0;
    virtual void* GetObjectKey() = 0;
    virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                                std::shared_ptr<ConnectionHandler> connection) = 0;
    virtual void IncreaseReferenceCount() = 0;
    virtual std::int32_t DecreaseReferenceCount(std::int32_t n) = 0;
    virtual bool QueryMethodFlag(std::int32_t methodId) = 0;
};

using StubFactory = std::function<std::shared_ptr<IStub>(
    void* object, std::int32_t id, std::shared_ptr<ConnectionHandler> connection)>;
using ProxyFactory = std::function<std::shared_ptr<IProxy>(
    std::int32_t id, std::shared_ptr<ConnectionHandler> connection)>;

// shared_from_this() works only on a handler that a shared_ptr already owns, so it cannot be used
// in the constructor or on a handler placed on the stack.
class ConnectionHandler : public std::enable_shared_from_this<ConnectionHandler> {
  public:
    ConnectionHandler();
    virtual ~ConnectionHandler();

    virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                             bool expectReply) = 0;
    virtual bool IsServer() = 0;
    virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;

    std::shared_ptr<ByteStream> Allocate(std::size_t size);
    void Free(std::shared_ptr<ByteStream> stream);
    std::shared_ptr<IStub> GetStub(std::int32_t id);
    // The caller gives no id although StubFactory takes one, so the id has to come from the
    // handler. The object travels as void*, which leaves the factory to cast it back to the
    // pointer type that was passed in.
    std::shared_ptr<IStub> GetOrCreateStub(void* object, const std::string& interfaceName,
                                           const StubFactory& factory);
    std::shared_ptr<IProxy> GetOrCreateProxy(std::int32_t id, const ProxyFactory& factory);
    void RemoveProxy(std::int32_t id);
    void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, std::int32_t n,
                                    const std::string& interfaceName);
};

struct IntMarshaller {
    static void Encode(std::shared_ptr<ByteStream> stream, std::int32_t value,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t Decode(std::shared_ptr<ByteStream> stream,
                               std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(std::int32_t value);
};

struct BoolMarshaller {
    static void Encode(std::shared_ptr<ByteStream> stream, bool value,
                       std::shared_ptr<ConnectionHandler> connection);
    static bool Decode(std::shared_ptr<ByteStream> stream,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(bool value);
};

struct StringMarshaller {
    static void Encode(std::shared_ptr<ByteStream> stream, const std::string& value,
                       std::shared_ptr<ConnectionHandler> connection);
    static std::string Decode(std::shared_ptr<ByteStream> stream,
                              std::shared_ptr<ConnectionHandler> connection);
    static std::int32_t SizeOf(const std::string& value);
};

// Has Encode alone, so code built against this header cannot ask it for a size or for the byte
// back.
struct ByteMarshaller {
    static void Encode(std::shared_ptr<ByteStream> stream, std::uint8_t value,
                       std::shared_ptr<ConnectionHandler> connection);
};

}  // namespace trevik::proglibs::ipc2
