// ParseJson: nlohmann-json's own parser, whose events build the document
// here. The parser keeps its nesting on a heap stack, so a refusal at the
// bound comes before anything deeper is made; and a key is appended to its
// object at once, with repeated keys settled once the object is whole,
// instead of searching the object's keys for every new one.

#include <algorithm>
#include <cstddef>
#include <istream>
#include <numeric>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <specdbi/json.h>

namespace trevik::iface::specdbi {

namespace {

using Object = Json::object_t;
using Members = Object::Container;  // the keys in document order, appended without a search

// Below this many keys a repeated key is looked for pair by pair, as cheap as
// sorting would be.
constexpr std::size_t kPairwiseKeys = 32;

// The last value given for a key, kept at that key's first place, as
// Json::parse does; a key given once is left where it is.
void SettleRepeatedKeys(Object& object) {
    Members& members = object;
    const std::size_t count = members.size();
    if (count < 2) {
        return;
    }
    bool repeated = false;
    if (count <= kPairwiseKeys) {
        for (std::size_t i = 1; i < count && !repeated; ++i) {
            for (std::size_t j = 0; j < i && !repeated; ++j) {
                repeated = members[i].first == members[j].first;
            }
        }
        if (!repeated) {
            return;
        }
    }
    // Equal keys stay in document order, so each run starts at the first
    // place and ends at the last value.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
        return members[a].first < members[b].first;
    });
    std::vector<bool> dropped(count, false);
    for (std::size_t begin = 0; begin < count;) {
        std::size_t end = begin + 1;
        while (end < count && members[order[end]].first == members[order[begin]].first) {
            dropped[order[end]] = true;
            ++end;
        }
        if (end - begin > 1) {
            repeated = true;
            members[order[begin]].second = std::move(members[order[end - 1]].second);
        }
        begin = end;
    }
    if (!repeated) {
        return;
    }
    Object kept;
    Members& keptMembers = kept;
    keptMembers.reserve(count -
                        static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), true)));
    for (std::size_t i = 0; i < count; ++i) {
        if (!dropped[i]) {
            keptMembers.emplace_back(members[i].first, std::move(members[i].second));
        }
    }
    object = std::move(kept);
}

// The parser's events (nlohmann's SAX interface), building the document.
class Builder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Builder(Json& root) : root_(root) {}

    bool null() { return Add(nullptr) != nullptr; }
    bool boolean(bool value) { return Add(value) != nullptr; }
    bool number_integer(number_integer_t value) { return Add(value) != nullptr; }
    bool number_unsigned(number_unsigned_t value) { return Add(value) != nullptr; }
    bool number_float(number_float_t value, const string_t&) { return Add(value) != nullptr; }
    bool string(string_t& value) { return Add(std::move(value)) != nullptr; }
    bool binary(binary_t& value) { return Add(Json::binary(std::move(value))) != nullptr; }

    bool start_object(std::size_t) { return Open(Json::value_t::object); }
    bool start_array(std::size_t) { return Open(Json::value_t::array); }

    bool key(string_t& key) {
        Frame& frame = frames_.back();
        Members& members = frame.value->get_ref<Object&>();
        members.emplace_back(std::move(key), nullptr);
        frame.member = &members.back().second;
        return true;
    }

    bool end_object() {
        SettleRepeatedKeys(frames_.back().value->get_ref<Object&>());
        frames_.pop_back();
        return true;
    }

    bool end_array() {
        frames_.pop_back();
        return true;
    }

    // A number beyond a double is refused at its place, as a value that does
    // not fit; every other error is the parser's own.
    template <class Exception>
    bool parse_error(std::size_t, const std::string& token, const Exception& error) {
        if constexpr (std::is_same_v<Exception, Json::out_of_range>) {
            throw JsonError(Place(), token + " is out of the range of a number");
        }
        throw error;
    }

  private:
    struct Frame {
        Json* value;
        Json* member = nullptr;  // an object's value under its latest key
    };

    bool Open(Json::value_t type) {
        if (frames_.size() >= kMaxJsonDepth) {
            throw JsonError(Place(),
                            "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        frames_.push_back(Frame{Add(Json(type))});
        return true;
    }

    // The new value: the document itself, the next element of an array or
    // the value under an object's latest key.
    template <class Value>
    Json* Add(Value&& value) {
        if (frames_.empty()) {
            root_ = Json(std::forward<Value>(value));
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.value->is_array()) {
            auto& elements = frame.value->get_ref<Json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *frame.member = Json(std::forward<Value>(value));
        return frame.member;
    }

    // Where the value being read sits, as JsonError::path() names it: each
    // open array at its latest element (the innermost at the element that
    // comes next), each open object at its latest key.
    std::string Place() const {
        std::string place;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            const Json& value = *frames_[i].value;
            if (value.is_array()) {
                const std::size_t size = value.size();
                const bool innermost = i + 1 == frames_.size();
                place.append("[")
                    .append(std::to_string(innermost || size == 0 ? size : size - 1))
                    .append("]");
            } else {
                const Members& members = value.get_ref<const Object&>();
                if (!members.empty()) {
                    place.append(place.empty() ? "" : ".").append(members.back().first);
                }
            }
        }
        return place;
    }

    Json& root_;
    std::vector<Frame> frames_;
};

}  // namespace

Json ParseJson(std::string_view text) {
    Json document;
    Builder builder(document);
    Json::sax_parse(text.begin(), text.end(), &builder);
    return document;
}

Json ParseJson(std::istream& in) {
    Json document;
    Builder builder(document);
    Json::sax_parse(in, &builder);
    return document;
}

}  // namespace trevik::iface::specdbi
