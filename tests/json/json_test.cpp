// JSON forms: every type comes back equal from its form and from the printed
// text of it, records look as documented, and every kind of bad input fails
// with the path of the bad value.

#include <gtest/gtest.h>

#include <specdbi/json.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "wire_support.h"

namespace specdbi_test {
namespace {

using sdb::FromJson;
using sdb::Json;
using sdb::JsonError;
using sdb::ToJson;

// The fixture holds no state. It lets the typed test below be built once for each type in
// AllComposites, where the type appears as TypeParam, so a new composite is covered only once it
// is in that list.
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
TYPED_TEST_SUITE(JsonRoundTrip, AllComposites);

// The value maker also gives enumerations values that have no name, so the
// numeric form is covered in every record that holds one.
TYPED_TEST(JsonRoundTrip, FormAndItsTextGiveBackTheValue) {
    // Unset, set and mixed optionals are separate passes, since a field that is left out and one
    // that is written take different routes through the form.
    for (const Optionals optionals : {Optionals::kUnset, Optionals::kSet, Optionals::kMixed}) {
        SCOPED_TRACE(Name(optionals));
        const auto value = ValueMaker(optionals).Make<TypeParam>();
        const Json form = ToJson(value);
        // This check stays in memory. The two after it also go through printed text, so a failure
        // in those alone points at printing or parsing.
        EXPECT_EQ(FromJson<TypeParam>(form), value);
        EXPECT_EQ(FromJson<TypeParam>(Json::parse(form.dump())), value);
        // Users of plain nlohmann::json (keys sorted) read the same values.
        EXPECT_EQ(FromJson<TypeParam>(nlohmann::json::parse(form.dump())), value);
    }
}

TEST(JsonForm, RecordIsKeyedByFieldNamesInOrderWithUnsetOptionalsLeftOut) {
    // The nullopt is the index number, so "index_nr" is missing from the text. The enum list is
    // set but empty and is written as [], which keeps unset and empty apart.
    sdb::EiData data("FUS", std::nullopt, sdb::NumericValue("0", "9", 5), sdb::EnumList{});
    // Comparing text makes the key order count: "id" comes before "enum_list", which sorted keys
    // would reverse.
    EXPECT_EQ(ToJson(data).dump(),
              R"({"id":"FUS","numeric_value":{"min":"0","max":"9","default_value":5},)"
              R"("enum_list":[]})");

    // A set value of false is still written. Only the nullopt between the service name and "T"
    // disappears.
    sdb::SdsEditInfo info(sdb::SCOPE_RD, false, -3, std::nullopt, "T");
    EXPECT_EQ(ToJson(info).dump(), R"({"scope":"SCOPE_RD","read_only":false,"service_name":-3,)"
                                   R"("run_test_before_change":"T"})");

    sdb::SpecDbEnum value("1", "OLD", "d");
    EXPECT_EQ(ToJson(value).dump(), R"({"id":"1","oldID":"OLD","description":"d"})");
}

TEST(JsonForm, EnumerationIsItsNameOrItsNumberWhenItHasNone) {
    EXPECT_EQ(ToJson(sdb::SCOPE_ML), Json("SCOPE_ML"));
    // No enumerator has the value 42, so the number itself is the form and the value is not lost.
    EXPECT_EQ(ToJson(static_cast<sdb::Scope>(42)), Json(42));
    EXPECT_EQ(ToJson(static_cast<sdb::Scope>(-1)), Json(-1));
    EXPECT_EQ(FromJson<sdb::Scope>(Json("SCOPE_RD")), sdb::SCOPE_RD);
    EXPECT_EQ(FromJson<sdb::Scope>(Json(2)), sdb::SCOPE_ML);  // a named value by number too
    // Reading accepts a number without a name, which lets such values make the round trip.
    EXPECT_EQ(FromJson<sdb::Scope>(Json(-7)), static_cast<sdb::Scope>(-7));
    EXPECT_EQ(ToJson(sdb::SpecdbTypeMask{sdb::SPECDBTYPE_PARAMETER, sdb::SPECDBTYPE_RESOURCE}),
              Json::parse(R"(["SPECDBTYPE_PARAMETER","SPECDBTYPE_RESOURCE"])"));
}

TEST(JsonForm, OptionalFieldGivenAsNullIsUnset) {
    // Both ways of being unset are here: "index_nr" is null and "enum_list" is absent. A required
    // field gets no such leniency, as the null "part_name" case below shows.
    const auto data = FromJson<sdb::EiData>(Json::parse(
        R"({"id":"x","index_nr":null,"numeric_value":{"min":"","max":"","default_value":0}})"));
    EXPECT_FALSE(data.hasIndexNr());
    EXPECT_FALSE(data.hasEnumList());
}

TEST(JsonForm, ExtremeIntegersAndTextsWithAnyByteComeBack) {
    // The explicit length of 6 counts a, NUL, b, newline, quote and backslash. Without it the
    // string would end at the NUL and hold just "a". The bytes 0xff 0xfe are not valid UTF-8, and
    // the value goes through its form without being printed.
    sdb::NumericValue value(std::string("a\0b\n\"\\", 6), "\xff\xfe",
                            std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(FromJson<sdb::NumericValue>(ToJson(value)), value);
    // With the minimum above, this covers both ends of the 32-bit range. The bad cases 2147483648
    // and -2147483649 lie one step outside it.
    value.setDefaultValue(std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(FromJson<sdb::NumericValue>(ToJson(value)), value);
}

// ---- Bad input ---------------------------------------------------------------------------------

struct BadInput {
    // Also becomes the test's name, so it must stay unique after its spaces turn into underscores.
    const char* what;
    // A plain function pointer lets one table hold cases for many types.
    std::string (*read)(const Json&);  // FromJson of one type; what it read, for the message
    // Not owned: the text must outlive the test run, so it is a literal or one of the
    // namespace-scope strings below.
    const char* document;
    // Field names are joined by dots and list positions stand in brackets, counted from 0. It is
    // empty when the whole document is the bad value.
    const char* path;
    const char* reason;  // a part of the reason
};

// GoogleTest finds this by argument-dependent lookup. Without it, a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.what;
}

template <class T>
std::string Read(const Json& json) {
    // Turning the value back into text gives every instantiation the same signature, whatever T
    // is.
    return ToJson(FromJson<T>(json)).dump();
}

// A valid item whose third data element is changed by each case.
std::string Item(const std::string& thirdData) {
    // This valid element fills positions 0 to 2 and the caller's text lands at position 3, hence
    // the "ei_data_list[3]" in the expected paths.
    const std::string data =
        R"({"id":"d","numeric_value":{"min":"0","max":"1","default_value":0}})";
    // The text is spliced in unescaped, so the argument must itself be valid JSON.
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
    // Parsing stays outside the try block: a malformed document is a mistake in the table and must
    // not pass for the expected JsonError.
    const Json document = Json::parse(c.document);
    try {
        const std::string read = c.read(document);
        ADD_FAILURE() << "read " << read;
    } catch (const JsonError& e) {
        // The path must match exactly, while the reason only has to contain the given part.
        EXPECT_EQ(e.path(), c.path);
        EXPECT_NE(e.reason().find(c.reason), std::string::npos) << e.reason();
        const std::string what = e.what();
        // For example, "[1].service_mri" is followed by a colon and the reason. An empty path
        // gives the reason alone, with no leading colon.
        EXPECT_EQ(what, e.path().empty() ? e.reason() : e.path() + ": " + e.reason());
    }
}

// An optional field is still type-checked when present: "7" is a string, not an integer.
const std::string kItemWithBadIndex =
    Item(R"({"id":"d","index_nr":"7","numeric_value":{"min":"0","max":"1","default_value":0}})");
const std::string kItemWithUnknownField =
    Item(R"({"id":"d","colour":1,"numeric_value":{"min":"0","max":"1","default_value":0}})");
// Leaving out "index_nr" and "enum_list" is allowed, so the missing "numeric_value" is the one
// error.
const std::string kItemWithDataMissingValue = Item(R"({"id":"d"})");
// The error sits two lists deep, so the path must carry both positions.
const std::string kItemWithBadEnumList =
    Item(R"({"id":"d","numeric_value":{"min":"0","max":"1","default_value":0},)"
         R"("enum_list":[{"id":"1","oldID":"o","description":5}]})");

// A fraction and an integer are both called "number" in the reasons, so 1.5 gives "expected
// integer, got number".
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
        // GoogleTest allows only letters, digits and underscores here, so "unknown field" becomes
        // "unknown_field".
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast matters because std::isalnum is undefined for negative char values other
            // than EOF.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

}  // namespace
}  // namespace specdbi_test
