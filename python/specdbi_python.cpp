// The hand-written part of the Python module: the IntEnum classes, the JSON
// forms as Python values, argument checks, failures and connecting.
#include "specdbi_python.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <ipc2/ipc2.h>
#include <vemtrace/vemtrace.h>

namespace specdbi_python {

namespace ipc2 = trevik::proglibs::ipc2;

// ---- Enumerations -----------------------------------------------------------------------------

PyObject* EnumBase() {
    // The import and lookup run on the first call only. `release()` gives up ownership without
    // dropping the reference, so the pointer stays good for the life of the process and callers
    // must not release it.
    static PyObject* const base =
        py::object(py::module_::import("enum").attr("Enum")).release().ptr();
    return base;
}

py::object MakeIntEnum(py::module_& module, const char* name, const char* doc,
                       const std::vector<const char*>& enumerators) {
    // The pairs carry explicit values because the functional form of `IntEnum` numbers bare names
    // from 1. Enumerators A and B become ("A", 0) and ("B", 1), and CheckEnumerator relies on a
    // name's position being its value.
    py::list members;
    for (std::size_t i = 0; i < enumerators.size(); ++i) {
        members.append(py::make_tuple(enumerators[i], i));
    }
    // Without `module`, Python works out the defining module from the calling frame. Pickling
    // needs the right one to find the class again.
    py::object type = py::module_::import("enum").attr("IntEnum")(
        name, members, py::arg("module") = module.attr("__name__"));
    type.attr("__doc__") = doc;
    module.attr(name) = type;
    return type;
}

std::string TypeNameOf(py::handle value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

// ---- JSON forms ---------------------------------------------------------------------------------

py::object ToPython(const sdb::Json& json) {
    // Containers recurse, so the result mirrors the nesting of the input. Each branch returns a
    // new reference.
    switch (json.type()) {
        case sdb::Json::value_t::object: {
            py::dict dict;
            for (const auto& [key, value] : json.items()) {
                dict[py::str(key)] = ToPython(value);
            }
            return dict;
        }
        case sdb::Json::value_t::array: {
            // The list is made at its full length and then filled slot by slot, so every slot must
            // be assigned before the list is handed out.
            py::list list(json.size());
            std::size_t i = 0;
            for (const sdb::Json& value : json) {
                list[i++] = ToPython(value);
            }
            return list;
        }
        case sdb::Json::value_t::string: {
            const auto& text = json.get_ref<const std::string&>();
            // Texts are bytes on the wire; one that is not UTF-8 keeps its
            // bytes as surrogates, as Python does for file names.
            PyObject* object = PyUnicode_DecodeUTF8(
                text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
            // Python has already set its own error when the result is null, and
            // `error_already_set` carries that one on.
            if (object == nullptr) {
                throw py::error_already_set();
            }
            return py::reinterpret_steal<py::object>(object);
        }
        case sdb::Json::value_t::boolean:
            return py::bool_(json.get<bool>());
        case sdb::Json::value_t::number_integer:
            return py::int_(json.get<std::int64_t>());
        // Unsigned numbers have a branch of their own because those from 2^63 up do not fit the
        // signed type: 9223372036854775808 would come out negative.
        case sdb::Json::value_t::number_unsigned:
            return py::int_(json.get<std::uint64_t>());
        case sdb::Json::value_t::number_float:
            return py::float_(json.get<double>());
        // Null ends here, and so does any kind without a branch above.
        default:
            return py::none();
    }
}

namespace {

// `depth` is the level at which `value` sits, 1 for the outermost, and each container passes
// `depth + 1` to its items. The order of the type checks matters, and whatever passes none of them
// is refused at the end.
sdb::Json FromPythonAt(py::handle value, std::size_t depth) {
    PyObject* object = value.ptr();
    if (object == Py_None) {
        return nullptr;
    }
    // This must come before the integer check: bool is a subclass of int, so True would otherwise
    // turn into the number 1.
    if (PyBool_Check(object)) {
        return object == Py_True;
    }
    if (PyLong_Check(object)) {
        int overflow = 0;
        // Outside the signed 64-bit range this sets `overflow` to 1 or -1 and leaves no Python
        // error behind, so the ValueError below can show the value itself.
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0) {
            throw py::value_error("the integer " + py::repr(value).cast<std::string>() +
                                  " is beyond 64 bits");
        }
        return number;
    }
    if (PyFloat_Check(object)) {
        return PyFloat_AsDouble(object);
    }
    if (PyUnicode_Check(object)) {
        // The string caster in the header undoes what ToPython does to texts: the byte 0xFF, read
        // as the surrogate U+DCFF, becomes 0xFF again.
        return value.cast<std::string>();
    }
    // Subclasses of these three pass too. Sets, generators and other iterables do not, and reach
    // the error at the end.
    if (PyDict_Check(object) || PyList_Check(object) || PyTuple_Check(object)) {
        // The check comes before any item is visited. It also stops a list that contains itself,
        // which would otherwise recurse until the stack ran out.
        if (depth >= sdb::kMaxJsonDepth) {
            throw py::value_error("nested deeper than " + std::to_string(sdb::kMaxJsonDepth) +
                                  " levels");
        }
        if (PyDict_Check(object)) {
            sdb::Json json = sdb::Json::object();
            for (auto [key, item] : py::reinterpret_borrow<py::dict>(value)) {
                // Keys are not converted: {1: "a"} is refused here, whereas Python's json module
                // would write the key as "1".
                if (!PyUnicode_Check(key.ptr())) {
                    throw py::value_error("a key that is not a str: " +
                                          py::repr(key).cast<std::string>());
                }
                json[key.cast<std::string>()] = FromPythonAt(item, depth + 1);
            }
            return json;
        }
        // Lists and tuples give the same array, so a tuple that goes out and comes back through
        // ToPython is a list.
        sdb::Json json = sdb::Json::array();
        for (py::handle item : py::reinterpret_borrow<py::sequence>(value)) {
            json.push_back(FromPythonAt(item, depth + 1));
        }
        return json;
    }
    throw py::value_error("no JSON form for a value of type " + TypeNameOf(value));
}

}  // namespace

sdb::Json FromPython(py::handle value) {
    return FromPythonAt(value, 1);
}

void RaiseJsonError(const std::exception& error) {
    throw py::value_error(error.what());
}

// ---- Failures -----------------------------------------------------------------------------------

namespace {

// Made once at import and kept for the life of the process.
PyObject* connectFailed = nullptr;
// Both pointers are null until AddFailures has run. Raise and `connect` use them unchecked, so it
// has to run before either can report a failure.
PyObject* callFailed = nullptr;

// Builds the exception object first, so that its attributes are in place by the time Python code
// can catch it. Needs the GIL, as does everything that ends up here.
[[noreturn]] void Raise(PyObject* type, const std::string& message, const py::dict& attributes) {
    py::object error = py::handle(type)(message);
    for (auto [key, value] : attributes) {
        error.attr(key) = value;
    }
    // The order matters: `error_already_set` takes over the error that is current when it is
    // constructed, so the error has to be set first.
    PyErr_SetObject(type, error.ptr());
    throw py::error_already_set();
}

}  // namespace

// A null base makes both classes derive directly from Exception, so neither is caught by a handler
// for the other.
void AddFailures(py::module_& module) {
    connectFailed = PyErr_NewExceptionWithDoc(
        "specdbi.ConnectFailed",
        "The server cannot be reached, refused the connection or was refused.", nullptr, nullptr);
    callFailed = PyErr_NewExceptionWithDoc(
        "specdbi.CallFailed",
        "A call got no reply. reason: \"lost\" (the connection closed first), \"deadline\" (the "
        "connection's deadline passed first), \"rejected\" (the server failed the request) or "
        "\"refused\" (the library refused to carry it); operation: its name.",
        nullptr, nullptr);
    // The module takes a reference of its own. The one in the static pointer remains, so deleting
    // or replacing the attribute from Python does not affect later raises.
    module.attr("ConnectFailed") = py::handle(connectFailed);
    module.attr("CallFailed") = py::handle(callFailed);
}

void RaiseCallFailed(const std::string& operation, const std::string& reason,
                     const std::string& message) {
    py::dict attributes;
    attributes["reason"] = reason;
    attributes["operation"] = operation;
    Raise(callFailed, message, attributes);
}

// Rethrows the stored exception to sort it by its type. It must be called with the GIL held, which
// Handle::Call ensures by leaving its release scope first. The `error_already_set` thrown from the
// first handler is not caught by the second, since handlers of one try block do not cover each
// other. Something that is not a `std::exception` passes through unchanged.
void RaiseRemoteFailure(const Operation& operation, std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const sdb::RemoteCallError& e) {
        using Reason = sdb::RemoteCallError::Reason;
        // The starting value serves `kRefused` and any reason the switch does not name.
        const char* reason = "refused";
        switch (e.reason()) {
            case Reason::kConnectionLost:
                reason = "lost";
                break;
            case Reason::kDeadlinePassed:
                reason = "deadline";
                break;
            case Reason::kServerFailed:
                reason = "rejected";
                break;
            case Reason::kRefused:
                break;
        }
        // In the tool's words for the same failure.
        RaiseCallFailed(operation.name, reason,
                        std::string(operation.name) + " failed: " + sdb::ReasonText(e.reason()));
    } catch (const std::exception& e) {
        // A reply that does not decode: the server sent something else.
        RaiseCallFailed(operation.name, "rejected",
                        std::string(operation.name) + " failed: " + e.what());
    }
}

// ---- Arguments ----------------------------------------------------------------------------------

void RaiseArgumentError(const Operation& operation, std::size_t index,
                        const ArgumentFailure& failure) {
    // For this kind `failure.reason` is the argument's text form, not an explanation. An empty
    // answer means the tool would take the value; the general message below is used then, so the
    // function still throws.
    if (failure.kind == ArgumentFailure::kToolRefuses) {
        const std::string message = ToolRefusal(operation, index, failure.reason);
        if (!message.empty()) {
            throw py::value_error(message);
        }
    }
    // `at` throws on an index outside the parameters. For a parameter of type string named
    // serviceMri given a number, the message starts "argument serviceMri is not a string: not a
    // str (got int)".
    const Parameter& parameter = operation.parameters.at(index);
    const std::string message = std::string("argument ") + parameter.name + " is not a " +
                                parameter.type + ": " + failure.reason +
                                "; signature: " + operation.signature;
    if (failure.kind == ArgumentFailure::kWrongType) {
        throw py::type_error(message);
    }
    throw py::value_error(message);
}

// On success returns nothing and leaves the bytes in `text`. After an over-long value `text` is
// filled as well, so callers must go by the returned failure.
std::optional<ArgumentFailure> CheckText(py::handle value, std::string& text) {
    py::detail::make_caster<std::string> caster;
    if (!caster.load(value, false)) {
        const bool str = PyUnicode_Check(value.ptr());
        return ArgumentFailure{str ? ArgumentFailure::kBadValue : ArgumentFailure::kWrongType,
                               str ? "a str that no bytes make (a lone surrogate)"
                                   : "not a str (got " + TypeNameOf(value) + ")"};
    }
    text = std::move(static_cast<std::string&>(caster));
    // The limit counts encoded bytes, not characters: 600,000 times "é" is 1,200,000 bytes and is
    // refused, though it has fewer than 1,048,576 characters.
    if (text.size() > kMaxTextArgumentBytes) {
        return ArgumentFailure{ArgumentFailure::kBadValue,
                               std::to_string(text.size()) + " bytes, more than the " +
                                   std::to_string(kMaxTextArgumentBytes) +
                                   " a text argument may have"};
    }
    return std::nullopt;
}

// Tries a member of the class, then a name, then a plain number. `number` is written only on
// success. This is stricter than EnumCaster, which lets record fields hold any 32-bit integer: an
// argument must be one of the listed enumerators.
std::optional<ArgumentFailure> CheckEnumerator(py::handle value, PyObject* type,
                                               const char* typeName,
                                               const std::vector<std::string>& names,
                                               std::int32_t& number) {
    PyObject* object = value.ptr();
    // The class's own members are accepted first because they derive from Enum too, and the test
    // for other enumerations below would refuse them.
    if (PyObject_IsInstance(object, type) == 1) {
        number = value.cast<std::int32_t>();
        return std::nullopt;
    }
    if (PyUnicode_Check(object)) {
        const std::string text = value.cast<std::string>();
        // Names match exactly, including case, and the position found is the value, as MakeIntEnum
        // numbered them.
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                number = static_cast<std::int32_t>(i);
                return std::nullopt;
            }
        }
        return ArgumentFailure{ArgumentFailure::kToolRefuses, text};
    }
    // A member of another enumeration is an int too, but not one of these.
    const bool otherEnum = PyObject_IsInstance(object, EnumBase()) == 1;
    // Bools are turned away explicitly, or True would pass as the enumerator 1.
    if (!PyLong_Check(object) || PyBool_Check(object) || otherEnum) {
        return ArgumentFailure{
            ArgumentFailure::kWrongType,
            "not a " + std::string(typeName) + ", int or str (got " + TypeNameOf(value) + ")"};
    }
    int overflow = 0;
    const long long given = PyLong_AsLongLongAndOverflow(object, &overflow);
    // With four names, 0 to 3 pass, while 4 and -1 go to the tool's check. The text is made from
    // the Python object rather than from `given`, which does not hold the value after an overflow.
    if (overflow != 0 || given < 0 || given >= static_cast<long long>(names.size())) {
        return ArgumentFailure{ArgumentFailure::kToolRefuses, py::str(value).cast<std::string>()};
    }
    number = static_cast<std::int32_t>(given);
    return std::nullopt;
}

// Puts the whole set into one message, not just the refused element: a member named A, the number
// 9 and the text "X" give ["A",9,"X"]. Iterating uses up an iterator, so Argument passes the list
// it has already made.
std::string SetText(py::handle value) {
    sdb::Json elements = sdb::Json::array();
    for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) {
        // Members come before plain integers because an IntEnum member is an int as well and would
        // appear as its number instead of its name.
        if (PyObject_IsInstance(item.ptr(), EnumBase()) == 1) {
            elements.push_back(item.attr("name").cast<std::string>());
        } else if (PyLong_Check(item.ptr())) {
            elements.push_back(sdb::Json::parse(py::str(item).cast<std::string>()));
        } else {
            elements.push_back(py::str(item).cast<std::string>());
        }
    }
    // Elements may hold bytes that are not UTF-8. With the default handler `dump` would throw on
    // them; here they become replacement characters.
    return elements.dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
}

// ---- Connecting ---------------------------------------------------------------------------------

namespace {

// The connector's options are the process's; connections take them as they
// are made, so one connect at a time sets them and connects.
std::mutex connectMutex;

// One day, 86,400,000 ms. The product is computed as int, where it still fits.
constexpr std::int64_t kMaxDeadlineMs = 24 * 60 * 60 * 1000;

// Plain C++ copies of the arguments, so that Open can work without the GIL and touch no Python
// object. An unset optional is an argument left as None.
struct ConnectRequest {
    std::string server;
    std::int64_t deadlineMs;
    std::optional<std::string> tls;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> ca;
};

// Runs without the GIL, so it must not raise Python exceptions. Failures to connect come back as a
// null pointer with their text in `failure`, and the caller raises once it holds the GIL again.
std::shared_ptr<sdb::ISpecdbi> Open(const ConnectRequest& request, std::string& failure) {
    // Taken while the GIL is already released, so a thread waiting here for another connect does
    // not hold up the rest of the interpreter.
    std::lock_guard<std::mutex> lock(connectMutex);
    const auto& connector = sdb::ISpecdbiConnector::Instance();
    // A copy of the current options, so settings not touched below keep their values. Each one
    // that `connect` governs is written every time, or a value from an earlier connect would carry
    // over into this one.
    auto options = connector->GetTransportOptions();
    options.callDeadline = std::chrono::milliseconds(request.deadlineMs);
    options.handshakeTimeout = std::chrono::milliseconds(request.deadlineMs);
    // Empty: the environment's, as for every client of the library.
    if (request.tls) {
        options.tlsConnect[request.server] = *request.tls;
    } else {
        // Removes the address that an earlier connect may have set for this server. Entries for
        // other servers stay.
        options.tlsConnect.erase(request.server);
    }
    // Unlike the addresses, these three are not kept per server. None and an empty string have the
    // same effect.
    options.tls.certificateFile = request.cert.value_or("");
    options.tls.keyFile = request.key.value_or("");
    options.tls.caFile = request.ca.value_or("");
    connector->SetTransportOptions(options);
    std::shared_ptr<sdb::ISpecdbi> root;
    try {
        root = request.server == "SPECDBI"
                   ? sdb::ISpecdbi::Connect()
                   : connector->ConnectTo(request.server, sdb::MakeInterfaceBrokers());
    } catch (const std::exception& e) {
        failure = "cannot reach the server " + request.server + ": " + e.what();
        return nullptr;
    }
    if (!root) {
        failure = "the server " + request.server + " did not answer the connection's first request";
        return nullptr;
    }
    // Handle::Call learns of a failed call only through an exception, so this is done before the
    // root reaches a handle.
    sdb::ThrowOnCallFailure(root);
    return root;
}

}  // namespace

void AddConnect(py::module_& module) {
    // Every failure reaches the caller as an exception; the library's reports
    // of them stay off standard error unless traces were asked for, as with
    // the tool.
    const char* level = std::getenv("VEMTRACE_LEVEL");
    // An empty variable counts as unset. It is read once, when this function runs, so setting it
    // later from Python does not bring the reports back.
    if (level == nullptr || *level == '\0') {
        vemtrace::SetSink([](const vemtrace::Entry&) {});
    }
    module.def(
        "connect",
        [](const std::string& server, std::int64_t deadlineMs, std::optional<std::string> tls,
           std::optional<std::string> cert, std::optional<std::string> key,
           std::optional<std::string> ca) {
            // Checked before the shared options are touched: 1 and 86400000 pass, 0 and 86400001
            // do not.
            if (deadlineMs <= 0 || deadlineMs > kMaxDeadlineMs) {
                throw py::value_error("deadline_ms takes a number of milliseconds from 1 to " +
                                      std::to_string(kMaxDeadlineMs) + ", not " +
                                      std::to_string(deadlineMs));
            }
            const ConnectRequest request{server,          deadlineMs,     std::move(tls),
                                         std::move(cert), std::move(key), std::move(ca)};
            std::string failure;
            std::shared_ptr<sdb::ISpecdbi> root;
            {
                // The scope ends before the failure is raised, because setting a Python error
                // needs the GIL. Connecting can last as long as the deadline, and other Python
                // threads run meanwhile.
                py::gil_scoped_release release;
                root = Open(request, failure);
            }
            if (!root) {
                PyErr_SetString(connectFailed, failure.c_str());
                throw py::error_already_set();
            }
            // Shared, not copied, by each handle that CallForObject makes from this root.
            auto connection =
                std::make_shared<ConnectionState>(ConnectionState{server, deadlineMs});
            return SpecdbiHandle(std::move(connection), std::move(root));
        },
        py::arg("server") = "SPECDBI", py::kw_only(), py::arg("deadline_ms") = 10000,
        py::arg("tls") = py::none(), py::arg("cert") = py::none(), py::arg("key") = py::none(),
        py::arg("ca") = py::none(),
        "connect(server=\"SPECDBI\", *, deadline_ms=10000, tls=None, cert=None, key=None, "
        "ca=None) -> Specdbi\n\n"
        "The root object of the server `server`; ConnectFailed when it cannot be reached.\n\n"
        "deadline_ms bounds connecting with its handshake and every call of the connection. "
        "tls (\"tls://HOST:PORT\"), cert, key and ca are those of the C++ client; left out, "
        "$IPC2_CONNECT_<NAME>, $IPC2_TLS_CERT, $IPC2_TLS_KEY and $IPC2_TLS_CA apply.");
}

// ---- What the benchmark compares against ------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Nanoseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

// The bytes once copied, as a ByteStream is made from a reply's buffer.
std::vector<std::uint8_t> Bytes(const py::bytes& wire) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    // `data` points into the bytes object and is valid only while that lives, hence the copy
    // below. Since the size is asked for, zero bytes inside the data are allowed.
    if (PyBytes_AsStringAndSize(wire.ptr(), &data, &size) != 0) {
        throw py::error_already_set();
    }
    return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace

void AddBenchmarkHooks(py::module_& module) {
    py::module_ hooks = module.def_submodule(
        "_bench", "The C++ side of bench/python/bench_python.py; not an interface.");
    // The same call as session.is_test_implemented, made from C++ `count`
    // times on the session's connection: nanoseconds of each.
    hooks.def("cpp_is_test_implemented",
              [](ServerSessionHandle& session, const std::string& technicalMri,
                 const std::string& serviceMri, int count) {
                  // Only the name matters here, for the message of a failure. No argument is
                  // checked against this operation, so the signature and parameters stay empty.
                  static const Operation operation{"isTestImplemented", "", {}};
                  std::vector<std::int64_t> times;
                  // A negative count would become a huge size and make `reserve` throw. Taken as
                  // 0, it gives an empty list.
                  times.reserve(static_cast<std::size_t>(std::max(count, 0)));
                  // The whole loop is one Call, so the GIL is released and taken back once,
                  // outside the measured times. A failing call ends the loop and raises
                  // CallFailed, and the times gathered so far are lost.
                  session.Call(operation, [&](sdb::IServerSession& object) {
                      for (int i = 0; i < count; ++i) {
                          const auto start = Clock::now();
                          object.isTestImplemented(technicalMri, serviceMri);
                          times.push_back(Nanoseconds(Clock::now() - start));
                      }
                      // Call keeps the result in a `std::optional`, which cannot hold void, so the
                      // function has to return something.
                      return 0;
                  });
                  return times;
              });
    hooks.def("encode_ei_items", [](const sdb::EiItems& items) {
        const auto stream = std::make_shared<ipc2::ByteStream>(
            static_cast<std::size_t>(sdb::EiItemsMarshaller::SizeOf(items)));
        sdb::EiItemsMarshaller::Encode(stream, items, nullptr, nullptr);
        const auto bytes = stream->Bytes();
        // `py::bytes` copies the data, so the stream may go when the function returns.
        return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    // The wire bytes of an answer to the Python list its call returns.
    hooks.def("decode_ei_items", [](const py::bytes& wire) {
        const auto stream = std::make_shared<ipc2::ByteStream>(Bytes(wire));
        return sdb::EiItemsMarshaller::Decode(stream, nullptr, nullptr);
    });
    // The C++ decode alone, `count` times: nanoseconds of each.
    hooks.def("cpp_decode_ei_items", [](const py::bytes& wire, int count) {
        const std::vector<std::uint8_t> bytes = Bytes(wire);
        std::vector<std::int64_t> times;
        // Making the stream is timed along with the decode, and each pass needs a new one to read
        // from the start. Destroying the items falls after the second clock reading and is not
        // counted. The GIL is held throughout, unlike in the call loop above.
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            const auto stream = std::make_shared<ipc2::ByteStream>(bytes);
            const sdb::EiItems items = sdb::EiItemsMarshaller::Decode(stream, nullptr, nullptr);
            times.push_back(Nanoseconds(Clock::now() - start));
            // An empty answer ends the loop after its time is stored, so a count of 1000 then
            // gives a list of one.
            if (items.empty()) {
                break;
            }
        }
        return times;
    });
}

}  // namespace specdbi_python
