// JSON forms: every type comes back equal from its form and from the printed
// text of it, records look as documented, and every kind of bad input fails
// with the path of the bad value.

#include <gtest/gtest.h>

#include <specdbi/json.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "wire_support.h"

namespace specdbi_test {
namespace {

using sdb::FromJson;
using sdb::Json;
using sdb::JsonError;
using sdb::ToJson;

// Checks the JSON forms of the specdbi types and the text reader ParseJson. Values from a value
// maker go through ToJson, optionally through printed text, and back through FromJson, and must
// come back equal; fixed expectations then pin the exact look of records and enumerations. Bad
// documents run through one parameterised test, in which a function pointer selects the type to
// read and the thrown JsonError must name the path and the reason. ParseJson is held against
// Json::parse, both for what it reads and for the errors it gives, except for excessive depth and
// numbers beyond a double, where it must throw JsonError with the place of the value.
template <class T>
class JsonRoundTrip : public ::testing::Test {};

using AllComposites = ::testing::Types<
    // Records
    sdb::NumericValue, sdb::SpecDbEnum, sdb::EiData, sdb::SdsEditInfo, sdb::PartInfo, sdb::MriTuple,
    sdb::UsageCounter, sdb::SpecdbResult, sdb::EiItem, sdb::DravinErrorCode, sdb::ErrorDescription,
    sdb::Error, sdb::InputTest, sdb::OutputTest, sdb::ResultType, sdb::Result, sdb::StartInfoType,
    sdb::StringValue, sdb::Interaction, sdb::NextAction, sdb::SpecialTest, sdb::Test,
    // Lists
    sdb::EiDataList, sdb::EiItems, sdb::EnumList, sdb::MriTuples, sdb::SpecdbResultList,
    sdb::Errors, sdb::ErrorDescriptions, sdb::ResultList, sdb::InteractionList, sdb::Tests,
    // Value sets
    sdb::EngineStates, sdb::Mris, sdb::SpecdbTypeMask>;
// Runs the typed test once for each listed type, so a new record, list or value set is covered
// after it is added to AllComposites.
TYPED_TEST_SUITE(JsonRoundTrip, AllComposites);

// The value maker also gives enumerations values that have no name, so the
// numeric form is covered in every record that holds one.
TYPED_TEST(JsonRoundTrip, FormAndItsTextGiveBackTheValue) {
    // The three settings matter because an unset optional is left out of the form, which exercises
    // another path on reading than a field that is there.
    for (const Optionals optionals : {Optionals::kUnset, Optionals::kSet, Optionals::kMixed}) {
        SCOPED_TRACE(Name(optionals));
        const auto value = ValueMaker(optionals).Make<TypeParam>();
        const Json form = ToJson(value);
        EXPECT_EQ(FromJson<TypeParam>(form), value);
        EXPECT_EQ(FromJson<TypeParam>(Json::parse(form.dump())), value);
        EXPECT_EQ(FromJson<TypeParam>(sdb::ParseJson(form.dump(2))), value);
        // Users of plain nlohmann::json (keys sorted) read the same values.
        EXPECT_EQ(FromJson<TypeParam>(nlohmann::json::parse(form.dump())), value);
    }
}

TEST(JsonForm, RecordIsKeyedByFieldNamesInOrderWithUnsetOptionalsLeftOut) {
    // An unset optional and an empty list differ: index_nr is left out, while the enum list, set
    // but empty, is printed as []. Comparing the dumped text also pins the key order; sorted keys
    // would put enum_list before id.
    sdb::EiData data("FUS", std::nullopt, sdb::NumericValue("0", "9", 5), sdb::EnumList{});
    EXPECT_EQ(ToJson(data).dump(),
              R"({"id":"FUS","numeric_value":{"min":"0","max":"9","default_value":5},)"
              R"("enum_list":[]})");

    // A false or negative value still counts as set and is printed; just the fourth argument,
    // given as nullopt, has no key.
    sdb::SdsEditInfo info(sdb::SCOPE_RD, false, -3, std::nullopt, "T");
    EXPECT_EQ(ToJson(info).dump(), R"({"scope":"SCOPE_RD","read_only":false,"service_name":-3,)"
                                   R"("run_test_before_change":"T"})");

    sdb::SpecDbEnum value("1", "OLD", "d");
    EXPECT_EQ(ToJson(value).dump(), R"({"id":"1","oldID":"OLD","description":"d"})");
}

TEST(JsonForm, EnumerationIsItsNameOrItsNumberWhenItHasNone) {
    EXPECT_EQ(ToJson(sdb::SCOPE_ML), Json("SCOPE_ML"));
    // 42 and -1 belong to no enumerator, so they are written as plain numbers and nothing is lost
    // on the way back.
    EXPECT_EQ(ToJson(static_cast<sdb::Scope>(42)), Json(42));
    EXPECT_EQ(ToJson(static_cast<sdb::Scope>(-1)), Json(-1));
    EXPECT_EQ(FromJson<sdb::Scope>(Json("SCOPE_RD")), sdb::SCOPE_RD);
    EXPECT_EQ(FromJson<sdb::Scope>(Json(2)), sdb::SCOPE_ML);  // a named value by number too
    EXPECT_EQ(FromJson<sdb::Scope>(Json(-7)), static_cast<sdb::Scope>(-7));
    EXPECT_EQ(ToJson(sdb::SpecdbTypeMask{sdb::SPECDBTYPE_PARAMETER, sdb::SPECDBTYPE_RESOURCE}),
              Json::parse(R"(["SPECDBTYPE_PARAMETER","SPECDBTYPE_RESOURCE"])"));
}

TEST(JsonForm, OptionalFieldGivenAsNullIsUnset) {
    // Covers both ways of leaving an optional unset: index_nr is given as null and enum_list has
    // no key at all. For a required field null is an error, as the bad-input cases show.
    const auto data = FromJson<sdb::EiData>(Json::parse(
        R"({"id":"x","index_nr":null,"numeric_value":{"min":"","max":"","default_value":0}})"));
    EXPECT_FALSE(data.hasIndexNr());
    EXPECT_FALSE(data.hasEnumList());
}

TEST(JsonForm, ExtremeIntegersAndTextsWithAnyByteComeBack) {
    // The explicit length of 6 is needed because the literal contains a zero byte; built from the
    // pointer alone, the string would end after "a". The second text is not valid UTF-8, which
    // dump() by default refuses with an exception, so the round trip here stays on the form and
    // does not go through text.
    sdb::NumericValue value(std::string("a\0b\n\"\\", 6), "\xff\xfe",
                            std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(FromJson<sdb::NumericValue>(ToJson(value)), value);
    value.setDefaultValue(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(FromJson<sdb::NumericValue>(ToJson(value)), value);
}

// ---- Bad input ---------------------------------------------------------------------------------

struct BadInput {
    const char* what;
    // A plain function pointer hides the type under test, so one table can hold cases for records,
    // lists and enumerations alike.
    std::string (*read)(const Json&);  // FromJson of one type; what it read, for the message
    // Just points at the text, so whatever supplies it must outlive the tests.
    const char* document;
    // Empty when the bad value is the document itself.
    const char* path;
    const char* reason;  // a part of the reason
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter; without
// it a failure would show the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.what;
}

template <class T>
std::string Read(const Json& json) {
    // Its text is seen just when a bad document was accepted: it tells in the failure message what
    // was read.
    return ToJson(FromJson<T>(json)).dump();
}

// A valid item whose third data element is changed by each case.
std::string Item(const std::string& thirdData) {
    // Three copies of this valid element come before the argument, which therefore sits at index
    // 3. That is why the expected paths start with ei_data_list[3], and it shows that the index is
    // counted and not fixed at zero.
    const std::string data =
        R"({"id":"d","numeric_value":{"min":"0","max":"1","default_value":0}})";
    return R"({"technical_mri":"t","service_mri":"s","id":"i","old_id":"","name":"",)"
           R"("info_type":"INFOTYPE_PARAMETER","resource_type":"","long_description":"",)"
           R"("record_status":"RECORDSTATUS_APPROVED","update_policy":"UPDATEPOLICY_NONE",)"
           R"("direction":"DIRECTION_NONE","csn":"",)"
           R"("ei_data_list":[)" +
           data + "," + data + "," + data + "," + thirdData +
           R"(],"part_info":{"part_name":"","dravin_part_id":""},"value":"","possible_mris":[]})";
}

class JsonBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(JsonBadInput, FailsNamingThePathOfTheBadValue) {
    const BadInput& c = GetParam();
    // Parsed outside the try block: a case must be well-formed JSON that is wrong for its type,
    // and a syntax error here is a mistake in the case.
    const Json document = Json::parse(c.document);
    try {
        const std::string read = c.read(document);
        ADD_FAILURE() << "read " << read;
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), c.path);
        EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
        const std::string what = e.what();
        // The message is built from the two parts: "analog: expected boolean, got number" with a
        // path, and the reason alone when the path is empty.
        EXPECT_EQ(what, e.path().empty() ? e.reason() : e.path() + ": " + e.reason());
    }
}

// These strings have static storage because the cases keep their c_str() pointers; a temporary
// from Item() would be gone before the tests run. The fault in this one is the quoted 7, a string
// where an integer belongs.
const std::string kItemWithBadIndex =
    Item(R"({"id":"d","index_nr":"7","numeric_value":{"min":"0","max":"1","default_value":0}})");
const std::string kItemWithUnknownField =
    Item(R"({"id":"d","colour":1,"numeric_value":{"min":"0","max":"1","default_value":0}})");
// index_nr and enum_list are absent as well, but being optional they are no error; numeric_value
// is the one reported.
const std::string kItemWithDataMissingValue = Item(R"({"id":"d"})");
const std::string kItemWithBadEnumList =
    Item(R"({"id":"d","numeric_value":{"min":"0","max":"1","default_value":0},)"
         R"("enum_list":[{"id":"1","oldID":"o","description":5}]})");

// The integer cases sit right at the edge: 2147483648 is one above the largest 32-bit value and
// -2147483649 one below the smallest. Enumerations accept unnamed numbers, but within the same
// range.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonBadInput,
    ::testing::Values(
        BadInput{"wrong type deep inside", &Read<sdb::EiItem>, kItemWithBadIndex.c_str(),
                 "ei_data_list[3].index_nr", "expected integer, got string"},
        BadInput{"unknown field", &Read<sdb::EiItem>, kItemWithUnknownField.c_str(),
                 "ei_data_list[3].colour", "not a field of EiData"},
        BadInput{"missing required field", &Read<sdb::EiItem>, kItemWithDataMissingValue.c_str(),
                 "ei_data_list[3].numeric_value", "missing"},
        BadInput{"list element of a nested list", &Read<sdb::EiItem>, kItemWithBadEnumList.c_str(),
                 "ei_data_list[3].enum_list[0].description", "expected string, got number"},
        BadInput{"unknown enumerator", &Read<sdb::SdsEditInfo>,
                 R"({"scope":"SCOPE_NONE","service_name":1})", "scope",
                 "unknown Scope enumerator \"SCOPE_NONE\""},
        BadInput{"enumerator of another case", &Read<sdb::Scope>, R"("scope_rd")", "",
                 "unknown Scope"},
        BadInput{"enumeration as a boolean", &Read<sdb::Scope>, "true", "",
                 "expected enumerator name or integer, got boolean"},
        BadInput{"integer out of range", &Read<sdb::NumericValue>,
                 R"({"min":"","max":"","default_value":2147483648})", "default_value",
                 "out of the 32-bit range"},
        BadInput{"negative integer out of range", &Read<sdb::Scope>, "-2147483649", "",
                 "out of the 32-bit range"},
        BadInput{"fraction for an integer", &Read<sdb::NumericValue>,
                 R"({"min":"","max":"","default_value":1.5})", "default_value",
                 "expected integer, got number"},
        BadInput{"number for a boolean", &Read<sdb::InputTest>,
                 R"({"actor":"","analog":1,"active_state":"","inactive_state":"",)"
                 R"("hw_diag_line":""})",
                 "analog", "expected boolean, got number"},
        BadInput{"null for a required field", &Read<sdb::PartInfo>,
                 R"({"part_name":null,"dravin_part_id":""})", "part_name",
                 "expected string, got null"},
        BadInput{"array for a record", &Read<sdb::PartInfo>, "[]", "",
                 "expected object, got array"},
        BadInput{"object for a list", &Read<sdb::Mris>, "{}", "", "expected array, got object"},
        BadInput{"element of a top-level list", &Read<sdb::MriTuples>,
                 R"([{"technical_mri":"a","service_mri":"b"},{"technical_mri":"a"}])",
                 "[1].service_mri", "missing"},
        BadInput{"element of a value set", &Read<sdb::EngineStates>,
                 R"(["ENGINESTATE_IDLE","IDLE"])", "[1]", "unknown EngineState"}),
    [](const ::testing::TestParamInfo<BadInput>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            // Test names may hold letters, digits and underscores, so "unknown field" becomes
            // "unknown_field". Names must also be unique, so two descriptions may not differ in
            // punctuation alone. The cast matters because isalnum is undefined for negative char
            // values.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// ---- ParseJson ---------------------------------------------------------------------------------

// An object of `count` keys "k0", "k1", ... whose values are their numbers;
// every `repeatEvery`-th key is given again, later, with the value -1.
std::string ManyKeys(std::size_t count, std::size_t repeatEvery = 0) {
    // ManyKeys(3, 2) gives {"k0":0,"k1":1,"k2":2,"k0":-1,"k2":-1}.
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    // The test for zero must be in the condition: with a step of 0 the index would not advance and
    // the loop would not end.
    for (std::size_t i = 0; repeatEvery != 0 && i < count; i += repeatEvery) {
        text += ",\"k" + std::to_string(i) + "\":-1";
    }
    return text + "}";
}

// What Json::parse reads, ParseJson reads the same: the same values, keys in
// the same order, the last value of a repeated key at its first place.
TEST(ParseJson, ReadsWhatJsonParseReadsAsItReadsIt) {
    // Small objects with repeated keys sit beside ones of 17 to 2000 keys, so that handling of
    // duplicates is checked at several sizes. For {"a":1,"b":2,"a":3} the expected result is
    // {"a":3,"b":2}.
    const std::string texts[] = {
        "0",
        " \"text\\u00e9\\n\" ",
        "[]",
        "{}",
        R"({"b":1,"a":[true,false,null,-5,18446744073709551615,1.5e300,"x"],"c":{"d":{}}})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1},"a":{"y":2},"b":[{"c":1,"c":2}]})",
        R"([{"z":0,"y":1,"z":2,"y":3,"z":4}])",
        ManyKeys(17, 1),
        ManyKeys(33, 1),
        ManyKeys(40, 3),
        ManyKeys(2000),
        ManyKeys(2000, 7),
        R"({"":1,"\u0000":2,"":3})",
    };
    for (const std::string& text : texts) {
        // Cut to 80 characters because the texts from ManyKeys run to thousands.
        SCOPED_TRACE(text.substr(0, 80));
        const Json expected = Json::parse(text);
        const Json parsed = sdb::ParseJson(text);
        EXPECT_EQ(parsed, expected);
        // Compares the printed text too, which makes a difference in key order visible.
        EXPECT_EQ(parsed.dump(), expected.dump());
        std::istringstream in(text);
        EXPECT_EQ(sdb::ParseJson(in).dump(), expected.dump());
    }
}

// Text that is no JSON fails as Json::parse fails, with its very error.
TEST(ParseJson, RefusesWhatJsonParseRefusesWithItsError) {
    // Covers an empty document, unfinished and mismatched brackets, a trailing comma, a missing
    // colon, a second value after the first, a broken literal and a raw control character inside a
    // string.
    const char* const texts[] = {"", "{", "[1,]", R"({"a" 1})", "1 2", "nul", "[\"\x01\"]", "{]"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        std::string expected;
        try {
            const Json read = Json::parse(text);
            ADD_FAILURE() << "Json::parse read " << read.dump();
        } catch (const Json::parse_error& e) {
            // Json::parse is run first to supply the expected message, so the test holds no error
            // texts that could change with the library.
            expected = e.what();
        }
        try {
            const Json read = sdb::ParseJson(text);
            ADD_FAILURE() << "ParseJson read " << read.dump();
        } catch (const Json::parse_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

std::string Repeat(const std::string& piece, std::size_t count) {
    std::string text;
    // Reserved up front because pieces are repeated up to a million times.
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// A value nested deeper than the bound, however deep (a million levels would
// overflow the stack of a recursive reader), and a number beyond a double are
// refused with the place of the value, as JsonError names it.
TEST(ParseJson, TooDeepOrTooLargeIsRefusedWithItsPlace) {
    constexpr std::size_t kBound = sdb::kMaxJsonDepth;
    constexpr std::size_t kMillion = 1000000;
    // Ties the constant to the literal 64 in the expected reason below; changing the bound means
    // changing both.
    ASSERT_EQ(kBound, 64u);
    const std::string kTooDeep = "nested deeper than 64 levels";
    struct Case {
        const char* what;
        std::string text;
        std::string path;
        std::string reason;
    };
    // The value refused is the first one at level 65, so the expected depth paths have 64 steps.
    // In the record case enum_list, [1] and oldID are three of them, leaving kBound - 3 = 61 for
    // the arrays. Two of the texts are never closed: the depth must be reported before the reader
    // reaches their unfinished end. The number cases exceed the largest double, about 1.8e308, and
    // the reason repeats the number as it was spelled.
    const Case cases[] = {
        {"arrays a million deep", Repeat("[", kMillion) + Repeat("]", kMillion),
         Repeat("[0]", kBound), kTooDeep},
        {"arrays one level too deep", Repeat("[", kBound + 1) + Repeat("]", kBound + 1),
         Repeat("[0]", kBound), kTooDeep},
        {"objects a million deep", Repeat(R"({"a":)", kMillion) + "1" + Repeat("}", kMillion),
         "a" + Repeat(".a", kBound - 1), kTooDeep},
        {"deep inside a record's list",
         R"({"id":"d","enum_list":[{"id":"1"},{"id":"2","oldID":)" + Repeat("[", kMillion),
         "enum_list[1].oldID" + Repeat("[0]", kBound - 3), kTooDeep},
        {"after siblings", "[1,[2,[3]]," + Repeat("[", kMillion), "[2]" + Repeat("[0]", kBound - 1),
         kTooDeep},
        {"number beyond a double", "1e400", "", "1e400 is out of the range of a number"},
        {"negative number in a list", "[0,1,-1e400]", "[2]",
         "-1e400 is out of the range of a number"},
        {"number in a nested object", R"({"a":{"b":[0,{"c":1E999}]}})", "a.b[1].c",
         "1E999 is out of the range of a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const Json read = sdb::ParseJson(c.text);
            // Prints the type name and not the value, because nlohmann's dump() is recursive and a
            // wrongly accepted million levels could overflow the stack.
            ADD_FAILURE() << "read " << read.type_name();
        } catch (const JsonError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.reason(), c.reason);
        }
        // The stream overload is checked for the kind of error alone; path and reason are compared
        // on the string overload above.
        std::istringstream in(c.text);
        EXPECT_THROW(sdb::ParseJson(in), JsonError);
    }
    // The deepest value taken: the bound itself.
    const Json deepest = sdb::ParseJson(Repeat("[", kBound) + Repeat("]", kBound));
    EXPECT_TRUE(deepest.is_array());
}

}  // namespace
}  // namespace specdbi_test
