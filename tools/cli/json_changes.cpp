#include "json_changes.h"

#include <algorithm>

#include "render.h"
#include "tool.h"

namespace specdbi_cli {

namespace {

using trevik::iface::specdbi::Json;

class Comparison {
  public:
    explicit Comparison(std::size_t limit) : limit_(limit) {}

    void Compare(const Json& before, const Json& after, const std::string& path, const Type* type) {
        if (before.is_object() && after.is_object()) {
            // The catalogue's fields first, in its order; what it does not
            // know of (a server of a newer interface) after them.
            if (type != nullptr && IsRecord(*type)) {
                for (const Field& field : type->fields) {
                    CompareField(before, after, path, field.name, FindType(field.type));
                }
            }
            for (const auto& [key, value] : after.items()) {
                if (!Known(type, key)) {
                    CompareField(before, after, path, key, nullptr);
                }
            }
            for (const auto& [key, value] : before.items()) {
                if (!Known(type, key) && !after.contains(key)) {
                    Add(Member(path, key), value, std::nullopt, nullptr);
                }
            }
        } else if (before.is_array() && after.is_array()) {
            const Type* element =
                type != nullptr && IsList(*type) ? FindType(type->element) : nullptr;
            const std::size_t common = std::min(before.size(), after.size());
            for (std::size_t i = 0; i < common; ++i) {
                Compare(before[i], after[i], Element(path, i), element);
            }
            for (std::size_t i = common; i < after.size(); ++i) {
                Add(Element(path, i), std::nullopt, after[i], element);
            }
            for (std::size_t i = common; i < before.size(); ++i) {
                Add(Element(path, i), before[i], std::nullopt, element);
            }
        } else if (before != after) {
            Add(path, before, after, type);
        }
    }

    JsonChanges Take() { return std::move(result_); }

  private:
    static bool Known(const Type* type, const std::string& key) {
        return type != nullptr && IsRecord(*type) &&
               std::any_of(type->fields.begin(), type->fields.end(),
                           [&](const Field& field) { return key == field.name; });
    }
    static std::string Member(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    static std::string Element(const std::string& path, std::size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }

    // A field missing on both sides is no change.
    void CompareField(const Json& before, const Json& after, const std::string& path,
                      const std::string& key, const Type* type) {
        const auto old = before.find(key);
        const auto now = after.find(key);
        if (old == before.end() && now == after.end()) {
            return;
        }
        if (old == before.end()) {
            Add(Member(path, key), std::nullopt, *now, type);
        } else if (now == after.end()) {
            Add(Member(path, key), *old, std::nullopt, type);
        } else {
            Compare(*old, *now, Member(path, key), type);
        }
    }

    void Add(std::string path, std::optional<Json> before, std::optional<Json> after,
             const Type* type) {
        if (result_.changes.size() < limit_) {
            result_.changes.push_back({std::move(path), std::move(before), std::move(after), type});
        } else {
            ++result_.more;
        }
    }

    std::size_t limit_;
    JsonChanges result_;
};

}  // namespace

JsonChanges CompareJson(const Json& before, const Json& after, std::size_t limit,
                        const Type* type) {
    Comparison comparison(limit);
    comparison.Compare(before, after, "", type);
    return comparison.Take();
}

std::string SideText(const std::optional<Json>& side, const Type* type) {
    if (!side) {
        return "(none)";
    }
    if (type != nullptr) {
        return ValueText(*side, *type);
    }
    // Texts are bytes; one that is not UTF-8 is shown with replacement characters.
    return side->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ChangeText(const JsonChange& change) {
    return (change.path.empty() ? std::string("(value)") : change.path) + ": " +
           SideText(change.before, change.type) + " → " + SideText(change.after, change.type);
}

}  // namespace specdbi_cli
