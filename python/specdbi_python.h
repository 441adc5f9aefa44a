// What the generated bindings of the Python module (specdbi_module_gen.cpp)
// are made of: enumerations as enum.IntEnum members, value sets as frozensets,
// record fields and arguments checked with their messages, the JSON forms,
// calls made with the GIL released and their failures raised as exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <specdbi/json.h>
#include <specdbi/specdbi.h>

namespace sdb = trevik::iface::specdbi;

namespace pybind11::detail {

// Texts on the wire are bytes; one that is not UTF-8 reads as a str with its
// bytes kept as surrogates (as Python keeps file names) and is written back
// as those bytes, so that no text fails to read or to round-trip. Only str
// is a text here (bytes are not).
template <>
struct type_caster<std::string> {
    PYBIND11_TYPE_CASTER(std::string, const_name("str"));

    bool load(handle source, bool) {
        if (!PyUnicode_Check(source.ptr())) {
            return false;
        }
        PyObject* bytes = PyUnicode_AsEncodedString(source.ptr(), "utf-8", "surrogateescape");
        if (bytes == nullptr) {
            PyErr_Clear();
            return false;
        }
        value.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
        Py_DECREF(bytes);
        return true;
    }

    static handle cast(const std::string& text, return_value_policy, handle) {
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                    "surrogateescape");
    }
};

}  // namespace pybind11::detail

namespace specdbi_python {

namespace py = pybind11;

// The longest text an argument may be: far above any name, MRI or CSN, and
// well inside the runtime's frame limit, so that a runaway value is refused
// here rather than sent.
inline constexpr std::size_t kMaxTextArgumentBytes = 1024 * 1024;

// ---- Enumerations -----------------------------------------------------------------------------

// The IntEnum class of one enumeration and its members by value. Kept for the
// life of the process (never released, so that nothing is freed after the
// interpreter has gone).
template <class E>
struct EnumTable {
    static inline PyObject* type = nullptr;
    static inline const char* name = "";
    static inline std::vector<PyObject*>* members = nullptr;
    static inline std::vector<std::string>* names = nullptr;
};

// enum.Enum, looked up once: a member of another enumeration is an int too,
// but not a value of this one.
PyObject* EnumBase();

// Makes the IntEnum `name` with the enumerators in order (values 0, 1, ...).
py::object MakeIntEnum(py::module_& module, const char* name, const char* doc,
                       const std::vector<const char*>& enumerators);

template <class E>
void AddEnumeration(py::module_& module, const char* name, const char* doc,
                    const std::vector<const char*>& enumerators) {
    py::object type = MakeIntEnum(module, name, doc, enumerators);
    EnumTable<E>::type = type.release().ptr();
    EnumTable<E>::name = name;
    EnumTable<E>::members = new std::vector<PyObject*>();
    EnumTable<E>::names = new std::vector<std::string>(enumerators.begin(), enumerators.end());
    for (std::size_t i = 0; i < enumerators.size(); ++i) {
        EnumTable<E>::members->push_back(
            py::handle(EnumTable<E>::type)(static_cast<int>(i)).release().ptr());
    }
}

// A member of the enumeration's class, or any integer of 32 bits (the
// library keeps values without a name, as the JSON forms do) that is not a
// member of another enumeration.
template <class E>
struct EnumCaster {
    E value{};

    bool load(py::handle source, bool convert) {
        PyObject* object = source.ptr();
        const bool member = PyObject_IsInstance(object, EnumTable<E>::type) == 1;
        if (!member && (!convert || !PyLong_Check(object) || PyBool_Check(object) ||
                        PyObject_IsInstance(object, EnumBase()) == 1)) {
            return false;
        }
        int overflow = 0;
        const long number = PyLong_AsLongAndOverflow(object, &overflow);
        if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<E>(number);
        return true;
    }

    static py::handle cast(E value, py::return_value_policy, py::handle) {
        const auto index = static_cast<std::int64_t>(value);
        const auto& members = *EnumTable<E>::members;
        if (index >= 0 && index < static_cast<std::int64_t>(members.size())) {
            return py::handle(members[static_cast<std::size_t>(index)]).inc_ref();
        }
        return PyLong_FromLongLong(index);
    }

    operator E&() { return value; }
    operator E*() { return &value; }
    template <class T>
    using cast_op_type = py::detail::cast_op_type<T>;
};

// A value set from any iterable of its elements (a text is refused: it is an
// iterable of characters), to a frozenset.
template <class S, class Element>
struct SetCaster {
    S value;

    bool load(py::handle source, bool convert) {
        if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()) ||
            !py::isinstance<py::iterable>(source)) {
            return false;
        }
        S elements;
        for (py::handle item : py::reinterpret_borrow<py::iterable>(source)) {
            py::detail::make_caster<Element> element;
            if (!element.load(item, convert)) {
                return false;
            }
            elements.push_back(py::detail::cast_op<Element&&>(std::move(element)));
        }
        value = std::move(elements);
        return true;
    }

    static py::handle cast(const S& set, py::return_value_policy policy, py::handle parent) {
        py::list elements;
        for (const Element& element : set) {
            elements.append(py::reinterpret_steal<py::object>(
                py::detail::make_caster<Element>::cast(element, policy, parent)));
        }
        return py::frozenset(elements).release();
    }

    operator S&() { return value; }
    operator S*() { return &value; }
    template <class T>
    using cast_op_type = py::detail::cast_op_type<T>;
};

// A list of records to a Python list, the element's type looked up once for
// the whole list rather than once an element (what a 200-item answer costs
// beyond its decode is mostly making its Python objects).
template <class S, class Element>
struct RecordListCaster : py::detail::list_caster<S, Element> {
    template <class T>
    static py::handle cast(T&& source, py::return_value_policy, py::handle parent) {
        constexpr bool kMove = !std::is_lvalue_reference_v<T>;
        const py::detail::type_info* info = py::detail::get_type_info(typeid(Element));
        py::list list(source.size());
        std::size_t index = 0;
        for (auto& element : source) {
            py::handle item = py::detail::type_caster_generic::cast(
                &element, kMove ? py::return_value_policy::move : py::return_value_policy::copy,
                parent, info, &Copy, &Move);
            if (!item) {
                return py::handle();
            }
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index++), item.ptr());
        }
        return list.release();
    }

  private:
    static void* Copy(const void* element) {
        return new Element(*static_cast<const Element*>(element));
    }
    static void* Move(const void* element) {
        return new Element(std::move(*const_cast<Element*>(static_cast<const Element*>(element))));
    }
};

// ---- Values of fields ---------------------------------------------------------------------------

template <class T>
concept IsEnum = std::is_enum_v<T>;

// The Python name of what a value of T must be, for messages.
template <class T>
std::string PythonName() {
    if constexpr (std::is_same_v<T, std::string>) {
        return "str";
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return "int";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_enum_v<T>) {
        return EnumTable<T>::name;
    } else if constexpr (requires { typename T::value_type; }) {
        return "an iterable of " + PythonName<typename T::value_type>();
    } else {
        return py::type::of<T>().attr("__name__").template cast<std::string>();
    }
}

std::string TypeNameOf(py::handle value);

// A Python value as T, where T's caster would take liberties the interface
// does not: a text only from str, an integer only from int (not bool), a
// boolean only from bool. TypeError naming `where` otherwise; ValueError for
// an integer beyond 32 bits.
template <class T>
T ValueOf(py::handle value, const std::string& where) {
    const auto wrong = [&]() {
        return py::type_error(where + " takes " + PythonName<T>() + ", not " + TypeNameOf(value));
    };
    PyObject* object = value.ptr();
    if constexpr (std::is_same_v<T, std::string>) {
        if (!PyUnicode_Check(object)) {
            throw wrong();
        }
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        if (!PyLong_Check(object) || PyBool_Check(object)) {
            throw wrong();
        }
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0 || number < INT32_MIN || number > INT32_MAX) {
            throw py::value_error(where + " takes a 32-bit integer, not " +
                                  py::repr(value).template cast<std::string>());
        }
        return static_cast<std::int32_t>(number);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!PyBool_Check(object)) {
            throw wrong();
        }
    }
    py::object given = py::reinterpret_borrow<py::object>(value);
    if constexpr (!std::is_same_v<T, std::string> && requires { typename T::value_type; }) {
        // A list from any iterable but a text; the caster takes sequences only.
        if (!PyUnicode_Check(object) && !PyBytes_Check(object) && !PySequence_Check(object) &&
            py::isinstance<py::iterable>(value)) {
            given = py::list(given);
        }
    }
    py::detail::make_caster<T> caster;
    if (!caster.load(given, true)) {
        throw wrong();
    }
    return py::detail::cast_op<T&&>(std::move(caster));
}

// A keyword argument of a record's constructor: None keeps the default.
// `where` names the field for messages: "MriTuple.technical_mri".
template <class R, class T>
void Init(R& record, const char* where, const py::object& value, void (R::*set)(T)) {
    if (!value.is_none()) {
        (record.*set)(ValueOf<std::decay_t<T>>(value, where));
    }
}

template <class R>
std::string FieldPlace(const py::class_<R>& type, const char* field) {
    return type.attr("__name__").template cast<std::string>() + "." + field;
}

template <class T, class R, class Get, class Set>
void Field(py::class_<R>& type, const char* field, Get get, Set set) {
    type.def_property(
        field, [get](const R& record) { return (record.*get)(); },
        [set, where = FieldPlace(type, field)](R& record, const py::object& value) {
            (record.*set)(ValueOf<T>(value, where));
        });
}

// Unset reads as None; None makes it unset.
template <class T, class R, class Has, class Get, class Set, class Clear>
void OptionalField(py::class_<R>& type, const char* field, Has has, Get get, Set set, Clear clear) {
    type.def_property(
        field,
        [has, get](const R& record) -> py::object {
            return (record.*has)() ? py::cast((record.*get)()) : py::none();
        },
        [set, clear, where = FieldPlace(type, field)](R& record, const py::object& value) {
            if (value.is_none()) {
                (record.*clear)();
            } else {
                (record.*set)(ValueOf<T>(value, where));
            }
        });
}

// ---- JSON forms ---------------------------------------------------------------------------------

// A JSON value as Python's json module reads it (objects as dicts in their
// order, numbers as int or float).
py::object ToPython(const sdb::Json& json);
// The other way: dicts with text keys, lists and tuples, str, int, float,
// bool and None; ValueError for anything else or nesting deeper than
// sdb::kMaxJsonDepth.
sdb::Json FromPython(py::handle value);
// JsonError and the parser's errors raised as ValueError.
[[noreturn]] void RaiseJsonError(const std::exception& error);

template <class R>
void AddRecordMethods(py::class_<R>& type) {
    type.def("__eq__", [](const R& a, const py::object& b) -> py::object {
        if (!py::isinstance<R>(b)) {
            return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        }
        return py::bool_(a == b.cast<const R&>());
    });
    type.attr("__hash__") = py::none();  // mutable
    type.def("__lt__", [](const R& a, const R& b) { return a < b; });
    type.def("__le__", [](const R& a, const R& b) { return a <= b; });
    type.def("__gt__", [](const R& a, const R& b) { return a > b; });
    type.def("__ge__", [](const R& a, const R& b) { return a >= b; });
    type.def("__repr__", [](const R& record) { return record.toString(); });
    type.def("__copy__", [](const R& record) { return R(record); });
    type.def("__deepcopy__", [](const R& record, const py::object&) { return R(record); });
    type.def(
        "to_dict", [](const R& record) { return ToPython(sdb::ToJson(record)); },
        "The JSON form as a dict: enumerators by name, unset optional fields left out.");
    type.def_static(
        "from_dict",
        [](const py::object& value) {
            sdb::Json json = FromPython(value);
            try {
                return sdb::FromJson<R>(json);
            } catch (const sdb::JsonError& e) {
                RaiseJsonError(e);
            }
        },
        py::arg("value"), "The record of a JSON form as to_dict gives it; ValueError otherwise.");
    type.def(
        "to_json",
        [](const R& record) {
            return sdb::ToJson(record).dump(-1, ' ', false, sdb::Json::error_handler_t::replace);
        },
        "The JSON form as text.");
    type.def_static(
        "from_json",
        [](const std::string& text) {
            try {
                return sdb::FromJson<R>(sdb::ParseJson(text));
            } catch (const std::exception& e) {
                RaiseJsonError(e);
            }
        },
        py::arg("text"), "The record of a JSON text; ValueError when it is not its form.");
}

// ---- Failures -----------------------------------------------------------------------------------

// ConnectFailed and CallFailed, module attributes.
void AddFailures(py::module_& module);
// Raises CallFailed with its reason ("lost", "deadline", "rejected" or
// "refused") and the operation's name.
[[noreturn]] void RaiseCallFailed(const std::string& operation, const std::string& reason,
                                  const std::string& message);

// ---- Arguments ----------------------------------------------------------------------------------

struct Parameter {
    const char* type;  // as the description names it: "string", "Scope"
    const char* name;
};

struct Operation {
    const char* name;
    const char* signature;  // "getTreePart(string serviceMri, ...) -> SpecdbResultList"
    std::vector<Parameter> parameters;
};

// Why an argument is refused. A value of the right Python type that its
// parameter's type lacks (an enumerator name or number, in a value set too)
// is judged by the tool's own checks (`specdbi call`'s, tools/cli/calling.h),
// given the argument's text form, so that the message is the tool's:
// "argument scope is not a Scope: 9 is outside Scope (0 to 3, SCOPE_EKOM to
// SCOPE_RD); signature: getTests(Scope scope) -> Tests".
struct ArgumentFailure {
    enum Kind {
        kWrongType,    // TypeError: "argument NAME is not a TYPE: REASON; signature: ..."
        kBadValue,     // ValueError, in the same words
        kToolRefuses,  // ValueError in the tool's words; `reason` is the text form
    } kind;
    std::string reason;
};
[[noreturn]] void RaiseArgumentError(const Operation& operation, std::size_t index,
                                     const ArgumentFailure& failure);
// The tool's message for the argument `text` at `index`, the others left
// at values it takes; empty if it takes this one too.
std::string ToolRefusal(const Operation& operation, std::size_t index, const std::string& text);

// A str of at most kMaxTextArgumentBytes, as its bytes in `text`.
std::optional<ArgumentFailure> CheckText(py::handle value, std::string& text);
// A member of `type`, or an int or str naming one of `count` enumerators.
std::optional<ArgumentFailure> CheckEnumerator(py::handle value, PyObject* type,
                                               const char* typeName,
                                               const std::vector<std::string>& names,
                                               std::int32_t& number);

template <class E>
std::optional<ArgumentFailure> EnumeratorOf(py::handle value, E& result) {
    std::int32_t number = 0;
    auto failure = CheckEnumerator(value, EnumTable<E>::type, EnumTable<E>::name,
                                   *EnumTable<E>::names, number);
    result = static_cast<E>(number);
    return failure;
}

// The JSON text of a value set's elements as given (names, numbers), as
// the tool takes a value set.
std::string SetText(py::handle value);

template <class T>
T Argument(const Operation& operation, std::size_t index, const py::object& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        std::string text;
        if (auto failure = CheckText(value, text)) {
            RaiseArgumentError(operation, index, *failure);
        }
        return text;
    } else if constexpr (std::is_enum_v<T>) {
        T result{};
        if (auto failure = EnumeratorOf(value, result)) {
            RaiseArgumentError(operation, index, *failure);
        }
        return result;
    } else if constexpr (requires { typename T::value_type; } &&
                         !std::is_same_v<T, std::vector<typename T::value_type>>) {
        // A value set: any iterable but a text, each element checked.
        using Element = typename T::value_type;
        if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
            !py::isinstance<py::iterable>(value)) {
            RaiseArgumentError(operation, index,
                               {ArgumentFailure::kWrongType,
                                "not an iterable of its elements (got " + TypeNameOf(value) + ")"});
        }
        // Taken into a list first: an iterator goes once, and a refused
        // element is shown with the others.
        const py::list items(value);
        T set;
        for (py::handle item : items) {
            std::optional<ArgumentFailure> failure;
            if constexpr (std::is_enum_v<Element>) {
                Element element{};
                failure = EnumeratorOf(item, element);
                set.push_back(element);
            } else {
                Element text;
                failure = CheckText(item, text);
                set.push_back(std::move(text));
            }
            if (failure && failure->kind == ArgumentFailure::kToolRefuses) {
                failure->reason = SetText(items);
            }
            if (failure) {
                RaiseArgumentError(operation, index, *failure);
            }
        }
        return set;
    } else {
        try {
            return ValueOf<T>(value, "it");
        } catch (const py::type_error& e) {
            RaiseArgumentError(operation, index, {ArgumentFailure::kWrongType, e.what()});
        } catch (const py::value_error& e) {
            RaiseArgumentError(operation, index, {ArgumentFailure::kBadValue, e.what()});
        }
    }
}

// ---- Remote objects -----------------------------------------------------------------------------

// What the handles of one connection share.
struct ConnectionState {
    std::string server;
    std::int64_t deadlineMs = 0;
};

// A remote object as Python holds it: calls run with the GIL released, and
// release() (or the end of a with block) drops the proxy at once rather than
// when the garbage collector gets to it.
template <class I>
class Handle {
  public:
    Handle(std::shared_ptr<ConnectionState> connection, std::shared_ptr<I> object)
        : connection_(std::move(connection)), object_(std::move(object)) {}

    const std::shared_ptr<ConnectionState>& Connection() const { return connection_; }

    template <class F>
    auto Call(const Operation& operation, F&& call) {
        std::shared_ptr<I> object = Object(operation);
        using Result = decltype(call(*object));
        std::optional<Result> result;
        std::exception_ptr failure;
        {
            py::gil_scoped_release release;
            try {
                result.emplace(call(*object));
            } catch (...) {
                failure = std::current_exception();
            }
            // The proxy is dropped here too: its release message is a call.
            object.reset();
        }
        if (failure) {
            RaiseFailure(operation, failure);
        }
        return std::move(*result);
    }

    // A call that hands out a remote object; one that hands out none failed.
    template <class F>
    auto CallForObject(const Operation& operation, F&& call) {
        auto object = Call(operation, std::forward<F>(call));
        using Object = typename decltype(object)::element_type;
        if (!object) {
            RaiseCallFailed(operation.name, "rejected",
                            std::string(operation.name) + " handed out no remote object");
        }
        return Handle<Object>(connection_, std::move(object));
    }

    void Release() {
        std::shared_ptr<I> object = std::move(object_);
        py::gil_scoped_release release;
        object.reset();
    }

    bool Released() const { return object_ == nullptr; }

  private:
    std::shared_ptr<I> Object(const Operation& operation) const {
        if (!object_) {
            throw py::value_error(std::string(operation.name) + " on a released " +
                                  (std::is_same_v<I, sdb::ISpecdbi> ? "root object" : "session"));
        }
        return object_;
    }

    [[noreturn]] static void RaiseFailure(const Operation& operation, std::exception_ptr failure);

    std::shared_ptr<ConnectionState> connection_;
    std::shared_ptr<I> object_;
};

[[noreturn]] void RaiseRemoteFailure(const Operation& operation, std::exception_ptr failure);

template <class I>
void Handle<I>::RaiseFailure(const Operation& operation, std::exception_ptr failure) {
    RaiseRemoteFailure(operation, failure);
}

using SpecdbiHandle = Handle<sdb::ISpecdbi>;
using ServerSessionHandle = Handle<sdb::IServerSession>;

// Context manager, release() and repr of a handle.
template <class H>
void AddHandleMethods(py::class_<H>& type) {
    type.def("__enter__", [](py::object self) { return self; });
    type.def("__exit__", [](H& self, const py::args&) {
        self.Release();
        return false;
    });
    type.def("release", &H::Release, "Drops the remote object now; calls on it raise ValueError.");
    type.def_property_readonly("released", &H::Released);
}

// specdbi.connect(server="SPECDBI", *, deadline_ms=10000, tls=None, cert=None,
// key=None, ca=None).
void AddConnect(py::module_& module);

// specdbi._bench: the C++ calls and decodes that the benchmark compares with.
void AddBenchmarkHooks(py::module_& module);

}  // namespace specdbi_python
