// The published contract of the installed package, checked as an outside user
// sees it: every name, signature, base class and behaviour that a test suite
// outside the project compiles against. A drift in a signature fails to
// compile here; a drift in behaviour makes the program print what differs and
// exit with 1.
#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The five trace functions have C linkage: redeclaring them so fails to
// compile when the header declares them with C++ linkage.
extern "C" {
int trace_enabled(int level);
// A message takes two calls: this one formats the text and returns a handle, and vem_trc_log then
// takes that handle with the place and component. The vem_sds pair works the same way, with a kind
// and a code in front of the format. CheckTrace runs both pairs.
std::uint32_t vem_trc_msg(const char* format, ...);
void vem_trc_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle);
std::uint32_t vem_sds_fatal(int kind, int code, const char* format, ...);
void vem_sds_log(const char* unit, int line, const char* function, const char* component,
                 std::uint32_t handle);
}

namespace {

namespace ipc2 = trevik::proglibs::ipc2;
namespace specdbi = trevik::iface::specdbi;

using Stream = std::shared_ptr<ipc2::ByteStream>;
using Connection = std::shared_ptr<ipc2::ConnectionHandler>;

// Only Check raises this count. main reads it after the last check, so one run can print several
// mismatches before the exit code is chosen.
int g_failures = 0;

// Reports a mismatch and returns, so the caller goes on. Code that depends on a checked condition
// needs its own guard, as in CheckTrace before it indexes the entries.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        ++g_failures;
        std::cerr << "contract mismatch: " << what << "\n";
    }
}

// Passes only when f throws Exception or a type derived from it. Exception must be named by the
// caller, while F is deduced. Because the match is by base class, the same StreamOverflow passes
// both as itself and as std::runtime_error. Something thrown that is not a std::exception and does
// not match leaves this function uncaught.
template <class Exception, class F>
void CheckThrows(F&& f, const std::string& what) {
    try {
        f();
    } catch (const Exception&) {
        return;
    } catch (const std::exception& e) {
        Check(false, what + " threw another exception: " + e.what());
        // Without this return the last line would also run and report the same call as not having
        // thrown.
        return;
    }
    Check(false, what + " did not throw");
}

// Copies the bytes because a span does not own what it points to and has no operator==. The vector
// stays valid after the stream is gone and compares directly with an expected list.
std::vector<std::uint8_t> BytesOf(const Stream& stream) {
    const std::span<const std::uint8_t> bytes = stream->Bytes();
    return {bytes.begin(), bytes.end()};
}

// ---- Byte streams -------------------------------------------------------------------------------

static_assert(std::is_base_of_v<std::runtime_error, ipc2::StreamUnderflow>);
// The common base lets a caller handle stream errors through std::runtime_error without naming the
// ipc2 types. CheckByteStreams exercises both ways of catching them.
static_assert(std::is_base_of_v<std::runtime_error, ipc2::StreamOverflow>);
static_assert(std::is_constructible_v<ipc2::ByteStream, std::size_t>);
static_assert(std::is_constructible_v<ipc2::ByteStream, std::vector<std::uint8_t>>);
// With explicit constructors a plain number or byte vector passed where a ByteStream is expected
// fails to compile instead of quietly making a new stream.
static_assert(!std::is_convertible_v<std::size_t, ipc2::ByteStream>, "explicit");
static_assert(!std::is_convertible_v<std::vector<std::uint8_t>, ipc2::ByteStream>, "explicit");
// Each constant of this kind pins one signature: the initialisation compiles only if the parameter
// types, the return type and const all fit the spelled-out pointer type. Default arguments are not
// part of that type, so they go unchecked here. The constants are not read anywhere, hence
// maybe_unused.
[[maybe_unused]] void (ipc2::ByteStream::*const kWrite)(const void*,
                                                        std::size_t) = &ipc2::ByteStream::Write;
[[maybe_unused]] const std::uint8_t* (ipc2::ByteStream::*const kRead)(std::size_t) =
    &ipc2::ByteStream::Read;
// Bytes and Remaining are pinned as const members, so both can be called through a const stream.
// Write and Read are pinned as non-const.
[[maybe_unused]] std::span<const std::uint8_t> (ipc2::ByteStream::*const kBytes)() const =
    &ipc2::ByteStream::Bytes;
[[maybe_unused]] std::size_t (ipc2::ByteStream::*const kRemaining)() const =
    &ipc2::ByteStream::Remaining;

// Follows one stream through its three quantities: the fixed capacity, the bytes written so far
// and the read position. The steps build on each other, so a changed Write or Read shifts what the
// later checks expect.
void CheckByteStreams() {
    // The number is a capacity, not a length: there is room for 3 bytes but nothing to read yet.
    const auto stream = std::make_shared<ipc2::ByteStream>(std::size_t{3});
    Check(stream->Bytes().empty() && stream->Remaining() == 0, "a new stream is empty");
    const std::uint8_t abc[] = {'a', 'b', 'c'};
    // Writing 2 bytes and then 1 shows that Write appends, and fills the capacity exactly: 2 + 1 =
    // 3.
    stream->Write(abc, 2);
    stream->Write(abc + 2, 1);
    // The stream is full, so even one byte more must throw. The content check that follows both
    // failed writes still expects just a, b, c, so a refused Write must leave the stream
    // unchanged.
    CheckThrows<std::runtime_error>([&] { stream->Write(abc, 1); },
                                    "Write past capacity as std::runtime_error");
    CheckThrows<ipc2::StreamOverflow>([&] { stream->Write(abc, 1); }, "Write past capacity");
    Check(BytesOf(stream) == std::vector<std::uint8_t>{'a', 'b', 'c'}, "Bytes after Write");
    Check(stream->Remaining() == 3, "Remaining after Write");
    // Read hands back a pointer to the requested bytes and moves the position from 0 to 2, which
    // leaves 3 - 2 = 1 byte.
    const std::uint8_t* first = stream->Read(2);
    Check(first[0] == 'a' && first[1] == 'b' && stream->Remaining() == 1, "Read advances");
    // Two bytes are asked for while one remains. The failed Read must not consume that byte,
    // because the check after these two still reads 'c' from it.
    CheckThrows<ipc2::StreamUnderflow>([&] { stream->Read(2); }, "Read past the end");
    CheckThrows<std::runtime_error>([&] { stream->Read(2); },
                                    "Read past the end as std::runtime_error");
    Check(stream->Read(1)[0] == 'c' && stream->Remaining() == 0, "last byte");
    // Bytes does not depend on the read position. BytesOf relies on this when it copies a stream
    // that may have been partly read.
    Check(stream->Bytes().size() == 3, "Bytes holds every byte, read or not");

    const auto held = std::make_shared<ipc2::ByteStream>(std::vector<std::uint8_t>{7, 8});
    Check(held->Remaining() == 2 && BytesOf(held) == std::vector<std::uint8_t>{7, 8},
          "stream made from bytes reads from position 0");
    // The capacity of a stream made from a vector equals the vector's size, here 2, so it can be
    // read but not extended.
    CheckThrows<ipc2::StreamOverflow>([&] { held->Write(abc, 1); },
                                      "a stream made from bytes has no spare room");
}

// ---- Primitive marshallers ----------------------------------------------------------------------

[[maybe_unused]] void (*const kIntEncode)(std::shared_ptr<ipc2::ByteStream>, std::int32_t,
                                          std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::IntMarshaller::Encode;
[[maybe_unused]] std::int32_t (*const kIntDecode)(std::shared_ptr<ipc2::ByteStream>,
                                                  std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::IntMarshaller::Decode;
// SizeOf returns a signed 32-bit count, so callers cast it to std::size_t before they size a
// stream with it.
[[maybe_unused]] std::int32_t (*const kIntSizeOf)(std::int32_t) = &ipc2::IntMarshaller::SizeOf;
[[maybe_unused]] void (*const kBoolEncode)(std::shared_ptr<ipc2::ByteStream>, bool,
                                           std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::BoolMarshaller::Encode;
[[maybe_unused]] bool (*const kBoolDecode)(std::shared_ptr<ipc2::ByteStream>,
                                           std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::BoolMarshaller::Decode;
[[maybe_unused]] std::int32_t (*const kBoolSizeOf)(bool) = &ipc2::BoolMarshaller::SizeOf;
[[maybe_unused]] void (*const kStringEncode)(std::shared_ptr<ipc2::ByteStream>, const std::string&,
                                             std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::StringMarshaller::Encode;
[[maybe_unused]] std::string (*const kStringDecode)(std::shared_ptr<ipc2::ByteStream>,
                                                    std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::StringMarshaller::Decode;
[[maybe_unused]] std::int32_t (*const kStringSizeOf)(const std::string&) =
    &ipc2::StringMarshaller::SizeOf;
// Encode is the one ByteMarshaller function used here. CheckPrimitiveMarshallers therefore adds
// the byte's size as a literal 1 and leaves that byte undecoded.
[[maybe_unused]] void (*const kByteEncode)(std::shared_ptr<ipc2::ByteStream>, std::uint8_t,
                                           std::shared_ptr<ipc2::ConnectionHandler>) =
    &ipc2::ByteMarshaller::Encode;

// Encodes four values into one stream, compares the exact bytes, then decodes from a copy.
// Comparing bytes matters because an encoder and a decoder that changed together would still agree
// with each other, yet could no longer talk to an older peer.
void CheckPrimitiveMarshallers() {
    const std::string text = "ab";
    // For these values the sum is 4 for the int, 1 for the bool, 4 + 2 for the length and text of
    // "ab", and 1 for the byte: 12 in all. The stream gets exactly that capacity, so a size that
    // is too small makes an Encode call overflow.
    const std::int32_t size = ipc2::IntMarshaller::SizeOf(-2) + ipc2::BoolMarshaller::SizeOf(true) +
                              ipc2::StringMarshaller::SizeOf(text) + 1;
    Check(size == 4 + 1 + 6 + 1, "primitive sizes");
    const auto out = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(size));
    ipc2::IntMarshaller::Encode(out, -2, nullptr);
    ipc2::BoolMarshaller::Encode(out, true, nullptr);
    ipc2::StringMarshaller::Encode(out, text, nullptr);
    ipc2::ByteMarshaller::Encode(out, 0x7f, nullptr);
    // -2 is 0xFFFFFFFE in two's complement and goes out lowest byte first, as FE FF FF FF. True is
    // 1. The string is its length 2 as four bytes, also lowest first, followed by the characters
    // with no terminator.
    const std::vector<std::uint8_t> wire = {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 0, 0, 0, 'a', 'b', 0x7f};
    Check(BytesOf(out) == wire, "primitive wire forms");

    // Decoding has to follow the order of encoding, since nothing in the bytes names the type of a
    // value.
    const auto in = std::make_shared<ipc2::ByteStream>(BytesOf(out));
    Check(ipc2::IntMarshaller::Decode(in, nullptr) == -2, "int decodes");
    Check(ipc2::BoolMarshaller::Decode(in, nullptr), "bool decodes");
    Check(ipc2::StringMarshaller::Decode(in, nullptr) == text, "string decodes");

    const auto two = std::make_shared<ipc2::ByteStream>(std::vector<std::uint8_t>{2, 0});
    Check(ipc2::BoolMarshaller::Decode(two, nullptr), "any other byte reads as true");
    Check(!ipc2::BoolMarshaller::Decode(two, nullptr), "0 reads as false");

    const std::vector<std::vector<std::uint8_t>> badStrings = {
        {0xFF, 0xFF, 0xFF, 0xFF, 'a'},  // negative length
        {0x02, 0x00, 0x00, 0x00, 'a'},  // longer than what remains
        {0x02, 0x00},                   // cut inside the length
    };
    // All three inputs must end in the same exception type. A length of -1 in particular must be
    // rejected as a short stream; used as an unsigned size it would become a huge number and fail
    // in some other way.
    for (const auto& bytes : badStrings) {
        const auto bad = std::make_shared<ipc2::ByteStream>(bytes);
        CheckThrows<ipc2::StreamUnderflow>([&] { ipc2::StringMarshaller::Decode(bad, nullptr); },
                                           "StringMarshaller::Decode of a bad length");
    }
}

// ---- Connections, proxies and stubs -------------------------------------------------------------

static_assert(std::is_abstract_v<ipc2::IProxy> && std::has_virtual_destructor_v<ipc2::IProxy>);
// Users derive from these interfaces and may hold the objects by base pointer. The virtual
// destructor makes deleting through such a pointer well defined.
static_assert(std::is_abstract_v<ipc2::IStub> && std::has_virtual_destructor_v<ipc2::IStub>);
static_assert(std::is_abstract_v<ipc2::ConnectionHandler> &&
              std::has_virtual_destructor_v<ipc2::ConnectionHandler>);
// This base lets a handler obtain a shared_ptr to itself, which works only while a shared_ptr
// already owns it. CheckConnectionHandler therefore creates its handler with make_shared and not
// on the stack.
static_assert(std::is_base_of_v<std::enable_shared_from_this<ipc2::ConnectionHandler>,
                                ipc2::ConnectionHandler>);
// is_same demands the exact std::function type. A mere convertibility test would let a changed
// parameter slip through whenever the old and new types convert to each other.
static_assert(
    std::is_same_v<ipc2::StubFactory, std::function<std::shared_ptr<ipc2::IStub>(
                                          void* object, std::int32_t id,
                                          std::shared_ptr<ipc2::ConnectionHandler> connection)>>);
// Unlike a stub factory, a proxy factory receives no object pointer, just the id and the
// connection.
static_assert(
    std::is_same_v<ipc2::ProxyFactory,
                   std::function<std::shared_ptr<ipc2::IProxy>(
                       std::int32_t id, std::shared_ptr<ipc2::ConnectionHandler> connection)>>);
[[maybe_unused]] std::shared_ptr<ipc2::ByteStream> (ipc2::ConnectionHandler::*const kAllocate)(
    std::size_t) = &ipc2::ConnectionHandler::Allocate;
[[maybe_unused]] void (ipc2::ConnectionHandler::*const kFree)(std::shared_ptr<ipc2::ByteStream>) =
    &ipc2::ConnectionHandler::Free;
[[maybe_unused]] std::shared_ptr<ipc2::IStub> (ipc2::ConnectionHandler::*const kGetStub)(
    std::int32_t) = &ipc2::ConnectionHandler::GetStub;
[[maybe_unused]] std::shared_ptr<ipc2::IStub> (ipc2::ConnectionHandler::*const kGetOrCreateStub)(
    void*, const std::string&,
    const ipc2::StubFactory&) = &ipc2::ConnectionHandler::GetOrCreateStub;
[[maybe_unused]] std::shared_ptr<ipc2::IProxy> (ipc2::ConnectionHandler::*const kGetOrCreateProxy)(
    std::int32_t, const ipc2::ProxyFactory&) = &ipc2::ConnectionHandler::GetOrCreateProxy;
[[maybe_unused]] void (ipc2::ConnectionHandler::*const kRemoveProxy)(std::int32_t) =
    &ipc2::ConnectionHandler::RemoveProxy;
[[maybe_unused]] void (ipc2::ConnectionHandler::*const kDecreaseStubReferenceCount)(
    std::shared_ptr<ipc2::IStub>, std::int32_t,
    const std::string&) = &ipc2::ConnectionHandler::DecreaseStubReferenceCount;

// Records every request and answers with the next prepared reply.
class RecordingConnection : public ipc2::ConnectionHandler {
  public:
    // Returns an empty reference when no reply is expected or none is prepared. Otherwise it takes
    // the front reply off the queue, so each prepared reply is used once. A call with expectReply
    // false leaves the queue as it is.
    std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request,
                                           bool expectReply) override {
        // Recording comes before the reply test, so requests without a reply are kept too. The
        // bytes are copied, which keeps the record independent of what later happens to the
        // request stream.
        sent.push_back(BytesOf(request));
        if (!expectReply || replies.empty()) {
            return nullptr;
        }
        auto reply = std::make_shared<ipc2::ByteStream>(replies.front());
        replies.erase(replies.begin());
        return reply;
    }
    bool IsServer() override { return false; }
    std::uint8_t GetModuleId(const std::string& moduleName) override {
        return moduleName == "specdbi" ? 9 : 0;
    }

    // Whole requests, in the order Send received them.
    std::vector<std::vector<std::uint8_t>> sent;
    // Replies still to be given, front first. A test fills this before it calls Send.
    std::vector<std::vector<std::uint8_t>> replies;
};

// Makes the handler's reference counting visible. The count starts at 1 for the reference given to
// whoever caused the creation, so finding the proxy once more brings it to 2.
class CountedProxy : public ipc2::IProxy {
  public:
    explicit CountedProxy(std::int32_t id) : id_(id) {}
    std::int32_t GetObjectId() override { return id_; }
    void IncreaseReferenceCount() override { ++count; }
    int count = 1;

  private:
    std::int32_t id_;
};

// Stub counterpart of CountedProxy. It keeps the object address and id that the factory received,
// and its count starts at 1 for the first reference.
class CountedStub : public ipc2::IStub {
  public:
    CountedStub(void* object, std::int32_t id) : object_(object), id_(id) {}
    std::int32_t GetObjectId() override { return id_; }
    void* GetObjectKey() override { return object_; }
    std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                              std::shared_ptr<ipc2::ConnectionHandler>) override {
        return request;
    }
    void IncreaseReferenceCount() override { ++count; }
    // Subtracts n and returns the new count, not the old one. From 2, a decrease by 1 gives 1 and
    // the stub stays; the next gives 0 and the handler drops it.
    std::int32_t DecreaseReferenceCount(std::int32_t n) override { return count -= n; }
    bool QueryMethodFlag(std::int32_t) override { return true; }
    std::int32_t count = 1;

  private:
    void* object_;
    std::int32_t id_;
};

// Tests the behaviour that a derived handler inherits. RecordingConnection supplies just Send,
// IsServer and GetModuleId, so allocation and the stub and proxy tables seen here come from
// ConnectionHandler itself.
void CheckConnectionHandler() {
    const auto connection = std::make_shared<RecordingConnection>();
    connection->replies.push_back({1, 2});
    const Stream request = connection->Allocate(2);
    const std::uint8_t bytes[] = {5, 6};
    request->Write(bytes, 2);
    CheckThrows<ipc2::StreamOverflow>([&] { request->Write(bytes, 1); },
                                      "Allocate(n) gives room for exactly n bytes");
    const Stream reply = connection->Send(request, true);
    Check(reply && BytesOf(reply) == std::vector<std::uint8_t>{1, 2}, "derived Send");
    Check(connection->sent.size() == 1, "derived Send records");
    Check(connection->Allocate(0)->Bytes().empty(), "Allocate(0)");
    connection->Free(reply);
    // Free must also accept an empty reference, which is what Send returns when there is no reply.
    connection->Free(nullptr);

    // Only the address of this variable is used, as the identity of the object behind the stub.
    int object = 0;
    int madeStubs = 0;
    // The counter shows whether the handler called the factory or found an entry it already had;
    // the returned pointer alone would not tell how many stubs were made.
    const ipc2::StubFactory stubFactory = [&madeStubs](void* key, std::int32_t id, Connection) {
        ++madeStubs;
        return std::make_shared<CountedStub>(key, id);
    };
    const auto stub = connection->GetOrCreateStub(&object, "Test", stubFactory);
    Check(stub != nullptr && madeStubs == 1, "GetOrCreateStub makes a stub");
    Check(connection->GetOrCreateStub(&object, "Test", stubFactory) == stub && madeStubs == 1,
          "GetOrCreateStub finds the kept stub");
    // The static_cast is valid because stubFactory is the only source of stubs on this connection
    // and makes CountedStub objects.
    auto* counted = static_cast<CountedStub*>(stub.get());
    Check(counted->count == 2, "GetOrCreateStub counts a found stub");
    Check(connection->GetStub(stub->GetObjectId()) == stub, "GetStub by id");
    // The handler picks the ids, so the unknown one is derived from the known one. Only one stub
    // was made here, so an id 1000 higher belongs to none.
    Check(connection->GetStub(stub->GetObjectId() + 1000) == nullptr, "GetStub of an unknown id");
    connection->DecreaseStubReferenceCount(stub, 1, "Test");
    Check(connection->GetStub(stub->GetObjectId()) == stub, "a stub with count 1 stays");
    connection->DecreaseStubReferenceCount(stub, 1, "Test");
    // The local reference still owns the stub, so asking it for its id remains valid. What is
    // tested is that the handler's table no longer lists it, not that the object is destroyed.
    Check(connection->GetStub(stub->GetObjectId()) == nullptr, "a stub at count 0 is dropped");

    int madeProxies = 0;
    const ipc2::ProxyFactory proxyFactory = [&madeProxies](std::int32_t id, Connection) {
        ++madeProxies;
        return std::make_shared<CountedProxy>(id);
    };
    auto proxy = connection->GetOrCreateProxy(4, proxyFactory);
    Check(connection->GetOrCreateProxy(4, proxyFactory) == proxy && madeProxies == 1,
          "GetOrCreateProxy finds the live proxy");
    Check(static_cast<CountedProxy*>(proxy.get())->count == 2,
          "GetOrCreateProxy counts a found proxy");
    // The weak reference watches without owning. After proxy.reset() it can only be expired if the
    // handler holds no shared_ptr of its own. The reset must come first, since the local variable
    // is an owner too.
    const std::weak_ptr<ipc2::IProxy> watch = proxy;
    proxy.reset();
    Check(watch.expired(), "the proxy table keeps no proxy alive");
    connection->RemoveProxy(4);
    // Id 4 is free again, so the factory runs a second time and the count goes from 1 to 2.
    Check(connection->GetOrCreateProxy(4, proxyFactory) != nullptr && madeProxies == 2,
          "after RemoveProxy a new proxy is made");
}

// ---- Trace service ------------------------------------------------------------------------------

static_assert(std::is_same_v<decltype(vemtrace::Entry::fatal), bool>);
// decltype of a member gives its declared type, so a change such as int to long fails here even
// though the comparisons in CheckTrace would still compile.
static_assert(std::is_same_v<decltype(vemtrace::Entry::warning), bool>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::kind), int>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::code), int>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::message), std::string>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::unit), std::string>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::line), int>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::function), std::string>);
static_assert(std::is_same_v<decltype(vemtrace::Entry::component), std::string>);
[[maybe_unused]] void (*const kSetLevel)(int) = &vemtrace::SetLevel;
[[maybe_unused]] std::vector<vemtrace::Entry> (vemtrace::Capture::*const kEntries)() const =
    &vemtrace::Capture::Entries;

// Covers the level threshold first and the recording of entries second. It leaves the level at 0.
void CheckTrace() {
    // At level 2 the levels 1 and 2 are on, while 3 lies above the threshold. Level 0 counts as
    // off as well, although it is below 2.
    vemtrace::SetLevel(2);
    Check(trace_enabled(0) == 0 && trace_enabled(1) != 0 && trace_enabled(2) != 0 &&
              trace_enabled(3) == 0,
          "trace_enabled at level 2");
    vemtrace::SetLevel(0);
    Check(trace_enabled(1) == 0, "level 0 turns everything off");

    // The capture starts while the trace level is 0 and must still receive both entries. Recording
    // therefore does not depend on the level. It has to exist before the messages are logged.
    vemtrace::Capture capture;
    const std::uint32_t trace = vem_trc_msg("%s-%d", "t", 1);
    vem_trc_log("unit", 10, "ns::F", "COMP", trace);
    // The text is passed as an argument and itself contains %s. The entry must hold that %s
    // unchanged, which shows that the message is formatted once and not used as a format again
    // later.
    const std::uint32_t fatal = vem_sds_fatal(1, 11504, "%s", "peer %s text");
    vem_sds_log("unit2", 20, "ns::G", "COMP2", fatal);  // returns to its caller
    const std::vector<vemtrace::Entry> entries = capture.Entries();
    Check(entries.size() == 2, "Capture records both entries");
    // Check does not stop the function, so this guard prevents indexing past the end when an entry
    // is missing.
    if (entries.size() == 2) {
        const vemtrace::Entry& t = entries[0];
        Check(!t.fatal && !t.warning && t.kind == 0 && t.code == 0 && t.message == "t-1" &&
                  t.unit == "unit" && t.line == 10 && t.function == "ns::F" &&
                  t.component == "COMP",
              "trace entry fields");
        const vemtrace::Entry& f = entries[1];
        Check(f.fatal && !f.warning && f.kind == 1 && f.code == 11504 &&
                  f.message == "peer %s text" && f.unit == "unit2" && f.line == 20 &&
                  f.function == "ns::G" && f.component == "COMP2",
              "fatal entry fields");
    }
}

// ---- Library types ------------------------------------------------------------------------------

static_assert(std::is_same_v<std::underlying_type_t<specdbi::Scope>, std::int32_t>);
static_assert(std::is_convertible_v<specdbi::Scope, std::int32_t>, "unscoped enumeration");
// The cast is a constant expression only if 42 lies within the enumeration's value range, which a
// fixed 32-bit underlying type ensures. CheckLibraryTypes later sends this value through
// ScopeMarshaller.
constexpr specdbi::Scope kOutOfRange = static_cast<specdbi::Scope>(42);
static_assert(kOutOfRange == 42 && specdbi::SCOPE_RD == 3);

// Pins the order and types of the constructor arguments, including which of them are optional.
static_assert(std::is_constructible_v<specdbi::EiData, std::string, std::optional<std::int32_t>,
                                      specdbi::NumericValue, std::optional<specdbi::EnumList>>);
static_assert(
    std::is_constructible_v<specdbi::SdsEditInfo, specdbi::Scope, std::optional<bool>, std::int32_t,
                            std::optional<std::string>, std::optional<std::string>>);

// These names are plain aliases, so a caller can pass an ordinary std::vector without conversion.
// The three types asserted as different below are not interchangeable with a vector in that way.
static_assert(std::is_same_v<specdbi::EnumList, std::vector<specdbi::SpecDbEnum>>);
static_assert(std::is_same_v<specdbi::EiDataList, std::vector<specdbi::EiData>>);
static_assert(std::is_same_v<specdbi::MriTuples, std::vector<specdbi::MriTuple>>);
static_assert(std::is_same_v<specdbi::SpecdbResultList, std::vector<specdbi::SpecdbResult>>);
static_assert(std::is_same_v<specdbi::EiItems, std::vector<specdbi::EiItem>>);
static_assert(std::is_same_v<specdbi::ErrorDescriptions, std::vector<specdbi::ErrorDescription>>);
static_assert(std::is_same_v<specdbi::Errors, std::vector<specdbi::Error>>);
static_assert(std::is_same_v<specdbi::ResultList, std::vector<specdbi::Result>>);
static_assert(std::is_same_v<specdbi::InteractionList, std::vector<specdbi::Interaction>>);
static_assert(std::is_same_v<specdbi::Tests, std::vector<specdbi::Test>>);

static_assert(!std::is_same_v<specdbi::Mris, std::vector<std::string>>, "a type of its own");
static_assert(!std::is_same_v<specdbi::EngineStates, std::vector<specdbi::EngineState>>);
static_assert(!std::is_same_v<specdbi::SpecdbTypeMask, std::vector<specdbi::SpecdbType>>);

// The struct is the sole owner of its broker, while the struct itself is shared. CheckInProcess
// relies on this to put in a derived broker through make_unique.
static_assert(std::is_same_v<decltype(specdbi::InterfaceBrokers::broker),
                             std::unique_ptr<specdbi::InterfaceBroker>>);
static_assert(std::is_same_v<decltype(specdbi::MakeInterfaceBrokers()),
                             std::shared_ptr<specdbi::InterfaceBrokers>>);

// Runs the vector operations that callers use on the types that are not vector aliases: push_back,
// iteration, size, indexing and comparison. Set must be named explicitly, because a and b are
// declared through Set::value_type and cannot be used to deduce it. That also lets a literal such
// as "a" convert to std::string.
template <class Set>
void CheckValueSet(const char* name, typename Set::value_type a, typename Set::value_type b) {
    Set set;
    set.push_back(a);
    set.push_back(b);
    Set same;
    for (auto it = set.begin(); it != set.end(); ++it) {
        same.push_back(*it);
    }
    Check(set.size() == 2 && set[0] == a && set[1] == b && set == same,
          std::string(name) + " behaves as a vector");
}

// Encodes a value, decodes it from a copy of the bytes and compares the two. The marshaller is
// named by the caller and T is deduced. Connection and brokers are left empty, so this suits
// values that need neither for their encoding.
template <class Marshaller, class T>
void CheckRoundTripWithEmptyReferences(const char* name, const T& value) {
    const auto out =
        std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(Marshaller::SizeOf(value)));
    // The lambda runs at once so that the stream can be const although two branches create it. if
    // constexpr is required: enumeration marshallers take no brokers argument, and the branch with
    // the wrong number of arguments must not be instantiated.
    const auto in = [&] {
        if constexpr (std::is_enum_v<T>) {
            Marshaller::Encode(out, value, nullptr);
            return std::make_shared<ipc2::ByteStream>(BytesOf(out));
        } else {
            Marshaller::Encode(out, value, nullptr, nullptr);
            return std::make_shared<ipc2::ByteStream>(BytesOf(out));
        }
    }();
    if constexpr (std::is_enum_v<T>) {
        Check(Marshaller::Decode(in, nullptr) == value, std::string(name) + " round trip");
    } else {
        Check(Marshaller::Decode(in, nullptr, nullptr) == value,
              std::string(name) + " round trip with empty connection and brokers");
    }
    Check(in->Remaining() == 0, std::string(name) + " SizeOf is exact");
}

void CheckLibraryTypes() {
    const specdbi::EiData bare("id", std::nullopt, specdbi::NumericValue(), std::nullopt);
    Check(!bare.hasIndexNr() && !bare.hasEnumList(), "std::nullopt leaves optionals unset");
    // The EnumList converts implicitly to std::optional, so a caller need not wrap it.
    const specdbi::EiData full("id", std::optional<std::int32_t>(7), specdbi::NumericValue(),
                               specdbi::EnumList{specdbi::SpecDbEnum("e", "old", "text")});
    Check(full.hasIndexNr() && full.getIndexNr() == 7 && full.getEnumList().size() == 1,
          "optionals given in the constructor are set");

    CheckValueSet<specdbi::Mris>("Mris", "a", "b");
    CheckValueSet<specdbi::EngineStates>("EngineStates", specdbi::ENGINESTATE_DONT_CARE,
                                         static_cast<specdbi::EngineState>(1));
    CheckValueSet<specdbi::SpecdbTypeMask>("SpecdbTypeMask", specdbi::SPECDBTYPE_RESOURCE,
                                           specdbi::SPECDBTYPE_PARAMETER);

    Check(specdbi::ToString<specdbi::Scope>(specdbi::SCOPE_RD) == "SCOPE_RD", "ToString<Scope>");
    Check(specdbi::FromString<specdbi::Scope>("SCOPE_RD") == specdbi::SCOPE_RD,
          "FromString<Scope>");
    // An unknown name must give a result that tests as false rather than a default scope.
    Check(specdbi::TryFromString<specdbi::Scope>("SCOPE_RD") == specdbi::SCOPE_RD &&
              !specdbi::TryFromString<specdbi::Scope>("SCOPE_XX"),
          "TryFromString<Scope>");
    Check(specdbi::ToString<std::int32_t>(-5) == "-5", "ToString<std::int32_t>");
    Check(!specdbi::ToString<specdbi::EiData>(full).empty(), "ToString of a record");

    const auto brokers = specdbi::MakeInterfaceBrokers();
    Check(brokers && brokers->broker, "MakeInterfaceBrokers holds a broker");

    CheckRoundTripWithEmptyReferences<specdbi::EiDataMarshaller>("EiData", full);
    // A list with one full and one bare record puts set and unset optionals next to each other. A
    // field misread in the first record would shift the second.
    CheckRoundTripWithEmptyReferences<specdbi::EiDataListMarshaller>(
        "EiDataList", specdbi::EiDataList{full, bare});
    CheckRoundTripWithEmptyReferences<specdbi::MrisMarshaller>("Mris", specdbi::Mris{"x", "yz"});
    // The value 42 must come back as 42, not be rejected or replaced by a known enumerator.
    CheckRoundTripWithEmptyReferences<specdbi::ScopeMarshaller>("Scope", kOutOfRange);
}

// ---- In-process use -----------------------------------------------------------------------------

// Only what the checks below call; the rest answers defaults.
class Session : public specdbi::ServerSessionDefault {
  public:
    // The answer is non-empty by design: CheckInProcess asks for it over a closed connection,
    // where an empty result can then only be a default and not this text.
    std::string getErrorDescription(const std::string& csn) override { return "about " + csn; }
    std::string getServiceMri(const std::string& technicalMri) override {
        return "srvc:" + technicalMri;
    }
};

class Root : public specdbi::SpecdbiDefault {
  public:
    // Records the name, so a test can see that the call arrived, and gives the same session to
    // each client.
    std::shared_ptr<specdbi::IServerSession> registerClient(const std::string& name) override {
        clients.push_back(name);
        return session;
    }
    std::shared_ptr<specdbi::IServerSession> getServer() override { return session; }

    std::shared_ptr<Session> session = std::make_shared<Session>();
    std::vector<std::string> clients;
};

// The library's broker, noting on which side each root stub is made.
class SideNotingBroker : public specdbi::InterfaceBroker {
  public:
    // The vector is borrowed, not owned, and must outlive the broker. CheckInProcess declares it
    // before the brokers for that reason.
    explicit SideNotingBroker(std::vector<bool>* stubSides) : stubSides_(stubSides) {}
    std::shared_ptr<ipc2::IStub> makeSpecdbiStub(
        void* object, std::int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connection,
        std::shared_ptr<specdbi::InterfaceBrokers> brokers,
        std::shared_ptr<specdbi::ISpecdbi> implementation) override {
        // The side has to be read before the next statement moves the connection away.
        stubSides_->push_back(connection->IsServer());
        // The qualified name calls the base version directly. An unqualified call would dispatch
        // back to this override and recurse without end.
        return InterfaceBroker::makeSpecdbiStub(object, objectId, std::move(connection),
                                                std::move(brokers), std::move(implementation));
    }

  private:
    std::vector<bool>* stubSides_;
};

// Goes through the whole life of an in-process server: no server, registration, connection, a
// query, a closed connection and removal. Registration is process-wide state, so the function
// clears it at the start and on both ways out.
void CheckInProcess() {
    // Ensures that the next Connect finds no server, whatever ran before.
    specdbi::ISpecdbi::UnregisterServer();
    CheckThrows<std::runtime_error>([] { specdbi::ISpecdbi::Connect(); },
                                    "Connect without a registered server");

    std::vector<bool> stubSides;
    auto brokers = std::make_shared<specdbi::InterfaceBrokers>();
    brokers->broker = std::make_unique<SideNotingBroker>(&stubSides);
    const auto root = std::make_shared<Root>();
    specdbi::ISpecdbi::RegisterServerUsingBrokers(root, brokers);
    std::shared_ptr<specdbi::ISpecdbi> client = specdbi::ISpecdbi::Connect();
    Check(client != nullptr, "Connect reaches the server registered in this process");
    // Without a client the remaining steps would dereference null, so the function ends early,
    // after undoing the registration.
    if (!client) {
        specdbi::ISpecdbi::UnregisterServer();
        return;
    }
    const auto proxy = std::dynamic_pointer_cast<specdbi::SpecdbiProxy>(client);
    Check(proxy != nullptr, "Connect returns a SpecdbiProxy");
    const Connection clientSide = proxy ? proxy->GetConnectionHandler() : nullptr;
    Check(clientSide && !clientSide->IsServer(), "the client side has IsServer() false");
    // Exactly one root stub must exist by now, made for a connection that reports itself as the
    // server. A second stub, or one made on the client side, would change the vector.
    Check(stubSides == std::vector<bool>{true}, "the server side has IsServer() true");

    const auto session = client->registerClient("contract");
    Check(root->clients == std::vector<std::string>{"contract"}, "registerClient reaches the root");
    // The argument travels to the Session object and back: "t1" returns as "srvc:t1". Testing
    // session first guards against an empty reference.
    Check(session && session->getServiceMri("t1") == "srvc:t1", "a session query round trip");

    // A closed connection answers nothing; the proxy reports and returns a default.
    vemtrace::Capture capture;
    if (clientSide) {
        // The session was obtained while the connection was open, so the query below goes through
        // an existing proxy whose connection is now gone.
        clientSide->Close();
        Check(clientSide->Send(clientSide->Allocate(0), true) == nullptr,
              "Send on a closed connection returns an empty reference");
    }
    // Over an open connection the answer would be "about c", so an empty string shows that the
    // call did not reach the session and did not throw either.
    Check(session && session->getErrorDescription("c").empty(),
          "a query over a closed connection yields a default value");
    // The emptiness test must come first, since front() on an empty vector is undefined.
    Check(!capture.Entries().empty() && capture.Entries().front().code == 11504,
          "the lost connection is reported");
    specdbi::ISpecdbi::UnregisterServer();
}

}  // namespace

// Runs each group even if an earlier one reported mismatches, then turns the total into the exit
// code. An exception that escapes a group is not caught here and ends the program at once.
int main() {
    CheckByteStreams();
    CheckPrimitiveMarshallers();
    CheckConnectionHandler();
    CheckTrace();
    CheckLibraryTypes();
    CheckInProcess();
    if (g_failures != 0) {
        std::cerr << g_failures << " contract mismatch(es)\n";
        return 1;
    }
    std::cout << "installed package matches its published contract\n";
    return 0;
}
