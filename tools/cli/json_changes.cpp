#include "json_changes.h"

namespace specdbi_cli {

namespace {

using trevik::iface::specdbi::Json;

class Comparison {
  public:
    explicit Comparison(std::size_t limit) : limit_(limit) {}

    void Compare(const Json& before, const Json& after, const std::string& path) {
        if (before.is_object() && after.is_object()) {
            for (const auto& [key, value] : after.items()) {
                const auto old = before.find(key);
                if (old == before.end()) {
                    Add(Field(path, key), std::nullopt, value);
                } else {
                    Compare(*old, value, Field(path, key));
                }
            }
            for (const auto& [key, value] : before.items()) {
                if (!after.contains(key)) {
                    Add(Field(path, key), value, std::nullopt);
                }
            }
        } else if (before.is_array() && after.is_array()) {
            const std::size_t common = std::min(before.size(), after.size());
            for (std::size_t i = 0; i < common; ++i) {
                Compare(before[i], after[i], Element(path, i));
            }
            for (std::size_t i = common; i < after.size(); ++i) {
                Add(Element(path, i), std::nullopt, after[i]);
            }
            for (std::size_t i = common; i < before.size(); ++i) {
                Add(Element(path, i), before[i], std::nullopt);
            }
        } else if (before != after) {
            Add(path, before, after);
        }
    }

    JsonChanges Take() { return std::move(result_); }

  private:
    static std::string Field(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    static std::string Element(const std::string& path, std::size_t index) {
        return path + "[" + std::to_string(index) + "]";
    }

    void Add(std::string path, std::optional<Json> before, std::optional<Json> after) {
        if (result_.changes.size() < limit_) {
            result_.changes.push_back({std::move(path), std::move(before), std::move(after)});
        } else {
            ++result_.more;
        }
    }

    std::size_t limit_;
    JsonChanges result_;
};

std::string Compact(const std::optional<Json>& value) {
    // Texts are bytes; one that is not UTF-8 is shown with replacement characters.
    return value ? value->dump(-1, ' ', false, Json::error_handler_t::replace) : "(none)";
}

}  // namespace

JsonChanges CompareJson(const Json& before, const Json& after, std::size_t limit) {
    Comparison comparison(limit);
    comparison.Compare(before, after, "");
    return comparison.Take();
}

std::string ChangeText(const JsonChange& change) {
    return (change.path.empty() ? std::string("(value)") : change.path) + ": " +
           Compact(change.before) + " → " + Compact(change.after);
}

}  // namespace specdbi_cli
