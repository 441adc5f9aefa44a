// The parts of the JSON forms that are the same for every type: error paths,
// integer ranges and the checks of a record's object.

#include <string>
#include <utility>

#include "json_rules.h"

namespace trevik::iface::specdbi {

namespace {

std::string Describe(const std::string& path, const std::string& reason) {
    return path.empty() ? reason : path + ": " + reason;
}

}  // namespace

JsonError::JsonError(std::string path, std::string reason)
    : std::runtime_error(Describe(path, reason)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

namespace json_detail {

std::string Path::ToString() const {
    if (parent_ == nullptr) {
        return {};
    }
    std::string text = parent_->ToString();
    if (key_ == nullptr) {
        text.append("[").append(std::to_string(index_)).append("]");
    } else {
        if (!text.empty()) {
            text += ".";
        }
        text += key_;
    }
    return text;
}

void Fail(const Path& path, std::string reason) {
    throw JsonError(path.ToString(), std::move(reason));
}

void FailType(const Path& path, const char* expected, const Json& got) {
    Fail(path, std::string("expected ") + expected + ", got " + got.type_name());
}

void FailUnknownName(const Path& path, std::string_view type, const std::string& name) {
    // The name came from the document: quoted as JSON, so that any byte in it
    // stays visible and on one line.
    Fail(path, "unknown " + std::string(type) + " enumerator " +
                   Json(name).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::int32_t ReadInt32(const Json& in, const Path& path, const char* expected) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    if (in.is_number_unsigned()) {
        const auto value = in.get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(kMax)) {
            return static_cast<std::int32_t>(value);
        }
    } else if (in.is_number_integer()) {
        const auto value = in.get<std::int64_t>();
        if (value >= kMin && value <= kMax) {
            return static_cast<std::int32_t>(value);
        }
    } else {
        FailType(path, expected, in);
    }
    Fail(path, in.dump() + " is out of the 32-bit range");
}

Fields::Fields(const Json& in, const Path& path, std::string_view record,
               std::span<const char* const> names)
    : in_(in), path_(path), record_(record) {
    if (!in.is_object()) {
        FailType(path, "object", in);
    }
    for (const auto& item : in.items()) {
        bool known = false;
        for (const char* name : names) {
            known = known || item.key() == name;
        }
        if (!known) {
            // The key came from the document; it is the path, built here since
            // the record has no name of its own for it.
            std::string where = path.ToString();
            where += (where.empty() ? "" : ".") + item.key();
            throw JsonError(std::move(where), "not a field of " + std::string(record_));
        }
    }
}

const Json* Fields::Find(const char* key) const {
    const auto it = in_.find(key);
    return it == in_.end() ? nullptr : &*it;
}

void Fields::FailMissing(const Path& at) const {
    Fail(at, "missing: a required field of " + std::string(record_));
}

}  // namespace json_detail
}  // namespace trevik::iface::specdbi
