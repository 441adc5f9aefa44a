// Records: text forms, comparisons, copies, moves and optional fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <specdbi/datamodel.h>
#include <vemtrace/vemtrace.h>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

using namespace trevik::iface::specdbi;
using ::testing::EndsWith;
using ::testing::HasSubstr;
// Inside a test body the name Test is GoogleTest's own.
using TestRecord = trevik::iface::specdbi::Test;

// A record is a handle: a function pointer and a shared reference, with no
// virtual functions, so moving one never allocates or throws.
static_assert(!std::is_polymorphic_v<EiItem>);
// With 8-byte pointers and the usual two-pointer shared_ptr this comes to 8 + 16 = 24 bytes.
// Another data member, or a virtual function's table pointer, would stop the build here.
static_assert(sizeof(Test) == sizeof(void (*)()) + sizeof(std::shared_ptr<int>));
// std::vector moves its elements when it grows if their move constructor cannot throw; otherwise
// it copies them. These two checks keep lists of records on the cheap path.
static_assert(std::is_nothrow_move_constructible_v<Error>);
static_assert(std::is_nothrow_move_assignable_v<Error>);
// The list names are plain aliases of std::vector, so a caller's own vector can be handed to a
// setter without conversion, as withEnums does below.
static_assert(std::is_same_v<EnumList, std::vector<SpecDbEnum>>);
static_assert(std::is_same_v<Tests, std::vector<TestRecord>>);

namespace {

// Each instantiation is an ordinary function, so the table can hold DefaultText<EiItem> and the
// like without making a record while the table is being filled.
template <class R>
std::string DefaultText() {
    return R().toString();
}

// The text is held as a callable and not as a finished string, so records are made while the test
// runs and not during static initialisation of the table.
struct TextCase {
    const char* record;
    std::function<std::string()> text;
    const char* expected;
};

// The text form of every record as default-constructed.
const TextCase kDefaultTexts[] = {
    {"NumericValue", DefaultText<NumericValue>, "NumericValue; min=; max=; default_value=0"},
    {"SpecDbEnum", DefaultText<SpecDbEnum>, "SpecDbEnum; id=; oldID=; description="},
    {"EiData", DefaultText<EiData>,
     "EiData; id=; index_nr='none'; numeric_value=NumericValue; min=; max=; default_value=0; "
     "enum_list='none'"},
    {"SdsEditInfo", DefaultText<SdsEditInfo>,
     "SdsEditInfo; scope=SCOPE_EKOM; read_only='none'; service_name=0; unit='none'; "
     "run_test_before_change='none'"},
    {"PartInfo", DefaultText<PartInfo>, "PartInfo; part_name=; dravin_part_id="},
    {"MriTuple", DefaultText<MriTuple>, "MriTuple; technical_mri=; service_mri="},
    {"UsageCounter", DefaultText<UsageCounter>, "UsageCounter; ei_id=; resource_type="},
    {"SpecdbResult", DefaultText<SpecdbResult>,
     "SpecdbResult; technical_mri=; id=; service_name=; service_mri_part=; "
     "node_type=SPECDBTYPE_RESOURCE"},
    {"EiItem", DefaultText<EiItem>,
     "EiItem; technical_mri=; service_mri=; id=; old_id=; name=; info_type=INFOTYPE_PARAMETER; "
     "resource_type=; long_description=; record_status=RECORDSTATUS_APPROVED; "
     "update_policy=UPDATEPOLICY_NONE; direction=DIRECTION_ENGINE_TO_CONTROLLER; csn=; "
     "sds_edit_info='none'; ei_data_list=[]; part_info=PartInfo; part_name=; dravin_part_id=; "
     "value=; possible_mris=[]"},
    {"DravinErrorCode", DefaultText<DravinErrorCode>,
     "DravinErrorCode; main_code=; sub_code=; module="},
    {"ErrorDescription", DefaultText<ErrorDescription>,
     "ErrorDescription; csn=; long_description="},
    {"Error", DefaultText<Error>,
     "Error; technical_mri=; service_mri=; id=; resource_type=; csn=; "
     "dravin_code=DravinErrorCode; main_code=; sub_code=; module=; old_id=; name=; "
     "service_name=; long_description=; record_status=RECORDSTATUS_APPROVED; paper_path_info=; "
     "usage_counter_threshold=0; promotable=0; promotion_threshold=0; clean_job='none'; "
     "unit_recondition_action='none'; unit_stop_type=UNITSTOPTYPE_CORRECT_STOP; "
     "recovery_type=RECOVERYTYPE_MRE; classification=CLASSIFICATION_OPERATOR; "
     "usage_counter=UsageCounter; ei_id=; resource_type=; possible_error_cause="},
    {"InputTest", DefaultText<InputTest>,
     "InputTest; actor=; analog=0; active_state=; inactive_state=; hw_diag_line="},
    {"OutputTest", DefaultText<OutputTest>,
     "OutputTest; actor=; active_state=; inactive_state=; on_value=0; "
     "max_on_kind=MAXONKIND_NONE; max_time=0; input_hw_diag_line=; output_hw_diag_line=; "
     "fail_hw_diag_line="},
    {"ResultType", DefaultText<ResultType>,
     "ResultType; oldID='none'; short_description=; tab_name='none'; position_on_tab='none'"},
    {"Result", DefaultText<Result>,
     "Result; id=; result_type=ResultType; oldID='none'; short_description=; tab_name='none'; "
     "position_on_tab='none'; numeric_value='none'; enum_list='none'"},
    {"StartInfoType", DefaultText<StartInfoType>,
     "StartInfoType; id=; numeric_value='none'; enum_list='none'"},
    {"StringValue", DefaultText<StringValue>, "StringValue; description="},
    {"Interaction", DefaultText<Interaction>,
     "Interaction; id=; short_description=; numeric_value='none'; enum_list='none'; "
     "string_value='none'"},
    {"NextAction", DefaultText<NextAction>, "NextAction; enum_list=[]"},
    {"SpecialTest", DefaultText<SpecialTest>,
     "SpecialTest; test_type=TESTTYPE_ADJUSTMENTTEST; result_list=[]; start_info=StartInfoType; "
     "id=; numeric_value='none'; enum_list='none'; interaction_list=[]; next_action=NextAction; "
     "enum_list=[]"},
    {"Test", DefaultText<TestRecord>,
     "Test; technical_mri=; service_mri=; id=; resource_type=; test_type=TESTTYPE_ADJUSTMENTTEST; "
     "csn=; old_id=; precondition=PRECONDITION_NO_PRECONDITION; service_name=; name=; "
     "scope=SCOPE_EKOM; long_description=; record_status=RECORDSTATUS_APPROVED; "
     "input_test='none'; output_test='none'; special_test='none'; warning_message=; "
     "test_capsule=; possible_mris=[]"},
};

// Three kinds of "nothing" are told apart here: an unset optional field prints 'none', an empty
// text prints nothing after the equals sign, and an empty list prints []. A nested record is
// written without brackets, so in EiData the min, max and default_value after
// numeric_value=NumericValue belong to the inner record.
TEST(RecordText, DefaultRecords) {
    for (const auto& c : kDefaultTexts) {
        EXPECT_EQ(c.text(), c.expected) << c.record;
    }
}

TEST(RecordText, FilledRecords) {
    EiData data;
    data.setEnumList({SpecDbEnum("1", "", "On"), SpecDbEnum("2", "", "Off")});
    // Elements are joined by a comma and a space inside the brackets, while the fields of a record
    // are joined by a semicolon and a space.
    EXPECT_THAT(data.toString(), HasSubstr("; enum_list=[SpecDbEnum; id=1; oldID=; description=On, "
                                           "SpecDbEnum; id=2; oldID=; description=Off]"));
    // Setting an empty list still sets the field, so the text changes from the default 'none' to
    // []. Clearing a field, as done with index_nr below, is what brings 'none' back.
    data.setEnumList({});
    EXPECT_THAT(data.toString(), HasSubstr("; enum_list=[]"));
    data.setIndexNr(-5);
    EXPECT_THAT(data.toString(), HasSubstr("; index_nr=-5;"));
    data.clearIndexNr();
    EXPECT_THAT(data.toString(), HasSubstr("; index_nr='none';"));

    SdsEditInfo info;
    // A set boolean prints as a digit and not as a word, so a set optional boolean reads 1 or 0
    // and an unset one 'none'.
    info.setReadOnly(true);
    info.setUnit("mm");
    EXPECT_EQ(info.toString(),
              "SdsEditInfo; scope=SCOPE_EKOM; read_only=1; service_name=0; unit=mm; "
              "run_test_before_change='none'");

    InputTest input;
    input.setAnalog(true);
    EXPECT_THAT(input.toString(), HasSubstr("; analog=1;"));

    // Of three optional fields one is unset, one is a set but empty text and one is a set zero;
    // they must come out as 'none', as nothing and as 0.
    ResultType type(std::nullopt, "short", "", 0);
    EXPECT_EQ(type.toString(),
              "ResultType; oldID='none'; short_description=short; tab_name=; position_on_tab=0");

    // Integers keep their sign, enumerations print their enumerator's name, and clean_job set to
    // false prints 0 where an unset one would print 'none'.
    Error error;
    error.setUnitReconditionAction(UNITRECONDITIONACTION_DRUM_CLEANING_DONE);
    error.setCleanJob(false);
    error.setUsageCounterThreshold(-1);
    EXPECT_THAT(error.toString(),
                HasSubstr("; usage_counter_threshold=-1; promotable=0; promotion_threshold=0; "
                          "clean_job=0; unit_recondition_action="
                          "UNITRECONDITIONACTION_DRUM_CLEANING_DONE;"));

    EiItem item;
    // InfoType has no enumerator for 9. The record keeps the number unchanged and does not reject
    // it; the text form alone falls back to a general wording.
    item.setInfoType(static_cast<InfoType>(9));
    EXPECT_EQ(item.getInfoType(), 9);
    EXPECT_THAT(item.toString(), HasSubstr("; info_type=unknown InfoType;"));

    TestRecord test;
    test.setTestType(TESTTYPE_INPUTTEST);
    // Setting a default SpecialTest is enough to replace 'none' by its whole text. That text ends
    // with the enum_list of its next_action, and the outer record goes on directly with
    // warning_message.
    test.setSpecialTest(SpecialTest());
    EXPECT_THAT(test.toString(),
                HasSubstr("; input_test='none'; output_test='none'; special_test=SpecialTest; "
                          "test_type=TESTTYPE_ADJUSTMENTTEST; result_list=[]; "
                          "start_info=StartInfoType; id=; numeric_value='none'; enum_list='none'; "
                          "interaction_list=[]; next_action=NextAction; enum_list=[]; "
                          "warning_message=;"));
}

TEST(RecordText, IgnoresTheCallersFormattingButInsertsAsOneText) {
    NumericValue value("-1", "0x10", 255);
    std::ostringstream out;
    // If the record were written piece by piece through the caller's stream, std::hex would turn
    // 255 into ff and the width would be used up by the first piece. The finished text has 49
    // characters, so a width of 60 puts 11 dots in front of it.
    out << std::hex << std::showpos << std::setw(60) << std::setfill('.') << value;
    const std::string text = "NumericValue; min=-1; max=0x10; default_value=255";
    EXPECT_EQ(out.str(), std::string(60 - text.size(), '.') + text);
    EXPECT_EQ(ToString(value), value.toString());
}

// Texts and lists far longer than a typical record's, with the first list
// element shorter than the others: the whole text comes out, piece by piece.
TEST(RecordText, LongTextsAndListsOfUnevenElements) {
    // The expected text is put together by hand here, so an output cut off at some fixed buffer
    // size would show.
    const std::string longText(5000, 'x');
    const MriTuple tuple("a", longText);
    EXPECT_EQ(tuple.toString(), "MriTuple; technical_mri=a; service_mri=" + longText);

    MriTuples tuples{MriTuple("", "")};
    std::string expected = "[";
    expected.append(tuples[0].toString());
    // Technical texts run through lengths 0 to 39. Every seventh element, from i = 0 to 294,
    // carries the 5000-character text, which makes 43 of them and well over 200,000 characters in
    // the list.
    for (int i = 0; i < 300; ++i) {
        tuples.push_back(MriTuple(std::string(static_cast<std::size_t>(i % 40), 't'),
                                  i % 7 == 0 ? longText : std::to_string(-i)));
        // The expected list is built from the elements' own toString, so this test is about
        // joining and growth; the form of a single tuple was checked above.
        expected.append(", ").append(tuples.back().toString());
    }
    expected += "]";
    EXPECT_EQ(ToString(tuples), expected);

    // The long text sits in the middle of the record and the long list at its end, so both the
    // step from a long field to the next one and the very end of the output are checked.
    EiItem item;
    item.setPossibleMris(tuples);
    item.setLongDescription(longText);
    const std::string text = item.toString();
    EXPECT_THAT(text, HasSubstr("; long_description=" + longText + "; record_status="));
    EXPECT_THAT(text, EndsWith("; possible_mris=" + expected));
}

// ---- Comparisons

enum class Order { kLess, kEqual, kGreater };

// The defaulted equality compares all nine results at once, so a single EXPECT_EQ finds an
// operator that disagrees with the others.
struct Observed {
    bool equals, lessThan, greater, eq, ne, lt, le, gt, ge;
    bool operator==(const Observed&) const = default;
};

// Everything is evaluated before this returns, so callers may pass temporaries. The third value
// asks lessThan with the operands swapped, which checks that the order is consistent from both
// sides.
template <class R>
Observed Relate(const R& a, const R& b) {
    return {a.equals(b), a.lessThan(b), b.lessThan(a), a == b, a != b, a<b, a <= b, a> b, a >= b};
}

// Derives all nine answers from one relation, in the member order of Observed. For kLess, equal
// and greater are false, so !=, < and <= must be true and ==, > and >= false.
Observed Expected(Order order) {
    const bool less = order == Order::kLess, equal = order == Order::kEqual,
               greater = !less && !equal;
    return {equal, less, greater, equal, !equal, less, !greater, greater, !less};
}

// The comparison has already been made when the case is stored, so the table holds plain results
// and no records.
struct CompareCase {
    const char* what;
    Observed observed;
    Order order;
};

// Makes a default record, lets the caller change it and returns it, so a record differing in one
// field can be written inside an expression. R has to be named at the call; the type of the change
// is deduced.
template <class R, class Change>
R Changed(Change change) {
    R record;
    change(record);
    return record;
}

// The first field that differs decides, in the order in which the text form lists them. Most cases
// start from default records and change one field, so nothing else can influence the result.
TEST(RecordOrder, FieldByFieldInDeclarationOrder) {
    // Calls the setter even for an empty list, so withEnums({}) gives a set but empty field, which
    // sorts after the unset field of EiData().
    const auto withEnums = [](std::vector<SpecDbEnum> list) {
        return Changed<EiData>([&](EiData& d) { d.setEnumList(std::move(list)); });
    };
    // These two differ in their id alone, so a sorts before b and any list case below depends on
    // these ids or on the list length.
    const SpecDbEnum a("a", "", ""), b("b", "", "");
    // Texts compare byte by byte as unsigned values: 'B' is 66 and sorts before 'a' at 97, and
    // 0xC3 is 195 and sorts after 'z' at 122, where a signed char would make it negative. Numbers
    // held as texts follow the same rule, so "10" sorts before "9" and, in the nested case, "2"
    // after "10". The zero-byte text is given its length of 3 because a plain literal would end at
    // the zero.
    const CompareCase cases[] = {
        {"defaults", Relate(TestRecord(), TestRecord()), Order::kEqual},
        {"second text decides", Relate(MriTuple("a", "b"), MriTuple("a", "c")), Order::kLess},
        {"first text decides", Relate(MriTuple("b", "a"), MriTuple("a", "z")), Order::kGreater},
        {"prefix first", Relate(MriTuple("ab", "z"), MriTuple("a", "z")), Order::kGreater},
        {"capitals first", Relate(MriTuple("B", "z"), MriTuple("a", "z")), Order::kLess},
        {"bytes unsigned", Relate(MriTuple("\xC3\xA9", ""), MriTuple("z", "")), Order::kGreater},
        {"embedded zero byte", Relate(MriTuple(std::string("a\0b", 3), ""), MriTuple("a", "")),
         Order::kGreater},
        {"bounds are texts", Relate(NumericValue("10", "", 0), NumericValue("9", "", 0)),
         Order::kLess},
        {"negative integer",
         Relate(Changed<Error>([](Error& e) { e.setUsageCounterThreshold(-1); }), Error()),
         Order::kLess},
        {"false before true",
         Relate(InputTest(), Changed<InputTest>([](InputTest& t) { t.setAnalog(true); })),
         Order::kLess},
        {"enumeration by value, not name",
         Relate(Changed<TestRecord>([](TestRecord& t) { t.setTestType(TESTTYPE_SPECIALTEST); }),
                Changed<TestRecord>([](TestRecord& t) { t.setTestType(TESTTYPE_INPUTTEST); })),
         Order::kLess},
        {"negative enumeration value",
         Relate(Changed<EiItem>([](EiItem& i) { i.setInfoType(static_cast<InfoType>(-1)); }),
                EiItem()),
         Order::kLess},
        {"unset integer before 0",
         Relate(ResultType(), Changed<ResultType>([](ResultType& t) { t.setPositionOnTab(0); })),
         Order::kLess},
        {"unset text before empty",
         Relate(ResultType(), Changed<ResultType>([](ResultType& t) { t.setTabName(""); })),
         Order::kLess},
        {"unset boolean before false",
         Relate(Error(), Changed<Error>([](Error& e) { e.setCleanJob(false); })), Order::kLess},
        {"false before true, both set",
         Relate(Changed<Error>([](Error& e) { e.setCleanJob(true); }),
                Changed<Error>([](Error& e) { e.setCleanJob(false); })),
         Order::kGreater},
        {"unset list before empty", Relate(EiData(), withEnums({})), Order::kLess},
        {"empty list before one element", Relate(withEnums({}), withEnums({a})), Order::kLess},
        {"list prefix first", Relate(withEnums({a, b}), withEnums({a})), Order::kGreater},
        {"first differing element decides", Relate(withEnums({b}), withEnums({a, b})),
         Order::kGreater},
        {"equal lists", Relate(withEnums({a, b}), withEnums({a, b})), Order::kEqual},
        {"unset record before default", Relate(TestRecord(), Changed<TestRecord>([](TestRecord& t) {
                                                   // The inner record holds nothing but defaults, so
                                                   // the two sides differ solely in whether the
                                                   // optional field is set.
                                                   t.setSpecialTest(SpecialTest());
                                               })),
         Order::kLess},
        {"nested record field",
         Relate(Changed<Error>([](Error& e) { e.setDravinCode(DravinErrorCode("1", "2", "")); }),
                Changed<Error>([](Error& e) { e.setDravinCode(DravinErrorCode("1", "10", "")); })),
         Order::kGreater},
        {"earlier field wins over later",
         Relate(Changed<EiItem>([](EiItem& i) {
                    // The left side has the greater possible_mris, one element against none, yet
                    // technical_mri "a" before "b" has settled the order before the list is
                    // reached.
                    i.setTechnicalMri("a");
                    i.setPossibleMris({MriTuple("z", "z")});
                }),
                Changed<EiItem>([](EiItem& i) { i.setTechnicalMri("b"); })),
         Order::kLess},
        {"later list decides when the rest is equal",
         Relate(Changed<EiItem>([](EiItem& i) { i.setPossibleMris({MriTuple("z", "z")}); }),
                EiItem()),
         Order::kGreater},
    };
    // The case text is printed on failure; without it the nine booleans would not tell which row
    // went wrong.
    for (const auto& c : cases) {
        EXPECT_EQ(c.observed, Expected(c.order)) << c.what;
    }
}

// ---- Records in user code

// Records are plain values: every field-wise constructor takes its fields in
// braces, one-field records included, and records go into the standard
// ordered containers and algorithms by their operators.
TEST(RecordUse, BraceInitialisationAndStandardContainers) {
    Interaction interaction;
    // The braces build the StringValue argument in place. This compiles as long as the one-field
    // constructor is not explicit, and so do the other unnamed braces in this test.
    interaction.setStringValue({"Press start"});
    EXPECT_EQ(interaction.getStringValue(), StringValue("Press start"));
    SpecialTest special;
    special.setNextAction({EnumList{{"1", "", "Go"}}});
    EXPECT_EQ(special.getNextAction().getEnumList().size(), 1u);
    // The inner braces become the NumericValue field without naming its type, which the next check
    // confirms by comparing with a named one.
    const EiData data{"d", 3, {"0", "9", 5}, EnumList{{"1", "", "On"}}};
    EXPECT_EQ(data.getNumericValue(), NumericValue("0", "9", 5));

    // Sorting puts "B" first because capitals come before small letters; the two tuples starting
    // with "a" are then ordered by their second text, b before c.
    std::vector<MriTuple> tuples{{"b", "a"}, {"a", "c"}, {"a", "b"}, {"B", "z"}};
    std::sort(tuples.begin(), tuples.end());
    EXPECT_EQ(tuples, (MriTuples{{"B", "z"}, {"a", "b"}, {"a", "c"}, {"b", "a"}}));
    // The set treats two records as duplicates when neither is less than the other. Both tuples
    // starting with "a" stay, since their second texts differ, so all 4 remain.
    const std::set<MriTuple> unique(tuples.begin(), tuples.end());
    EXPECT_EQ(unique.size(), 4u);
    EXPECT_EQ(unique.count({"a", "c"}), 1u);
    // Keys are found through operator< by value, so a StringValue newly made for the lookup finds
    // the entry stored under an equal one.
    std::map<StringValue, int> byValue{{{"x"}, 1}, {{"y"}, 2}};
    EXPECT_EQ(byValue.at({"y"}), 2);
}

// ---- Copies and moves

EiItem RichItem() {
    // Every field of the item gets a value other than its default, so a field lost in copying,
    // moving or rebuilding changes the text and the comparison. One optional field inside
    // SdsEditInfo stays unset, so that state has to survive as well.
    EiData data("data", 3, NumericValue("0", "9", 5), EnumList{SpecDbEnum("1", "", "On")});
    return EiItem("tech", "srvc", "id", "old", "name", INFOTYPE_TRIGGER, "res", "long",
                  RECORDSTATUS_OBSOLETE, UPDATEPOLICY_DELIVER, DIRECTION_NONE, "csn",
                  SdsEditInfo(SCOPE_RD, true, 4, "mm", std::nullopt), EiDataList{data},
                  PartInfo("part", "dravin"), "value", MriTuples{MriTuple("t", "s")});
}

TEST(RecordCopy, IsDeepAndIndependent) {
    const EiItem item = RichItem();
    EiItem copy = item;
    EXPECT_EQ(copy, item);
    EXPECT_EQ(copy.toString(), item.toString());

    // The getter's list belongs to the caller: changing an element does nothing to the copy until
    // the list is set back. The change lies two records deep, so a copy that shared its inner
    // records with the original would show in the checks on item.
    auto list = copy.getEiDataList();
    list[0].setNumericValue(NumericValue("1", "2", 3));
    copy.setEiDataList(list);
    copy.setPartInfo(PartInfo("other", ""));
    EXPECT_NE(copy, item);
    EXPECT_EQ(item.getEiDataList()[0].getNumericValue(), NumericValue("0", "9", 5));
    EXPECT_EQ(item.getPartInfo().getPartName(), "part");

    // Getters hand out copies too.
    PartInfo part = item.getPartInfo();
    // The part is changed but not set back, so the record it came from must still give the old
    // name.
    part.setPartName("changed");
    EXPECT_EQ(item.getPartInfo().getPartName(), "part");

    TestRecord test;
    test.setSpecialTest(SpecialTest());
    // The changed result list goes back into the local SpecialTest and not into test. Reading test
    // again must therefore still give an empty list, two levels down.
    SpecialTest special = test.getSpecialTest();
    auto results = special.getResultList();
    results.push_back(Result());
    special.setResultList(results);
    EXPECT_TRUE(test.getSpecialTest().getResultList().empty());

    // Assignment goes to a record that already holds default values, all of which have to be
    // replaced; construction from another record, as above, does not cover that.
    EiItem assigned;
    assigned = item;
    EXPECT_EQ(assigned, item);
}

TEST(RecordCopy, FieldWiseConstructionFromGettersGivesAnEqualRecord) {
    const EiItem item = RichItem();
    // Getters and constructor parameters have to agree in meaning and order. The text arguments
    // all have the same type, so the compiler would accept a swapped pair; the distinct texts of
    // RichItem make it visible. The optional field is asked for with its has method first, because
    // its getter reports when the field is unset.
    const EiItem rebuilt(
        item.getTechnicalMri(), item.getServiceMri(), item.getId(), item.getOldId(), item.getName(),
        item.getInfoType(), item.getResourceType(), item.getLongDescription(),
        item.getRecordStatus(), item.getUpdatePolicy(), item.getDirection(), item.getCsn(),
        item.hasSdsEditInfo() ? std::optional(item.getSdsEditInfo()) : std::nullopt,
        item.getEiDataList(), item.getPartInfo(), item.getValue(), item.getPossibleMris());
    EXPECT_EQ(rebuilt, item);
    EXPECT_EQ(rebuilt.toString(), item.toString());
}

using detail::ImplAccess;

TEST(RecordMove, LeavesTheSourceEmptyUntilAssigned) {
    EiItem source = RichItem();
    const std::string text = source.toString();

    EiItem target(std::move(source));
    // A moved-from record holds no implementation object at all, which is a different state from a
    // default record. It is examined through ImplAccess here and not through its getters.
    EXPECT_TRUE(ImplAccess::IsEmpty(source));
    EXPECT_EQ(target.toString(), text);

    // Copying an emptied record, by construction or by assignment, passes the empty state on. It
    // neither fails nor quietly makes a default record, and assignment drops the values the target
    // held before.
    const EiItem copyOfEmpty = source;  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(ImplAccess::IsEmpty(copyOfEmpty));
    EiItem assignedEmpty;
    assignedEmpty = copyOfEmpty;
    EXPECT_TRUE(ImplAccess::IsEmpty(assignedEmpty));

    // Assigning a full record ends the empty state. The rename that follows must not reach target,
    // so the assignment has to make an object of its own and not share one.
    source = target;  // usable again, and independent of target
    EXPECT_FALSE(ImplAccess::IsEmpty(source));
    source.setName("renamed");
    EXPECT_EQ(target.toString(), text);

    // Move assignment has to empty its source just as move construction does, even though other
    // already held a default object.
    EiItem other;
    other = std::move(target);
    EXPECT_TRUE(ImplAccess::IsEmpty(target));
    EXPECT_EQ(other.toString(), text);
    // An emptied record can also be filled by moving a temporary into it; afterwards it compares
    // equal to a default record again.
    target = EiItem();
    EXPECT_EQ(target, EiItem());
}

TEST(RecordMove, SelfAssignmentAndSelfMoveKeepTheValue) {
    EiItem item = RichItem();
    const std::string text = item.toString();
    // The reference keeps compilers from flagging the self-assignments below; at run time both
    // names still mean the same object.
    EiItem& alias = item;
    item = alias;
    EXPECT_EQ(item.toString(), text);
    // A move that dropped the target's object before taking the source's would lose the value
    // here, since both are one record. The empty check comes first so that the text is read from a
    // record that still has its object.
    item = std::move(alias);
    EXPECT_FALSE(ImplAccess::IsEmpty(item));
    EXPECT_EQ(item.toString(), text);
}

// The shared item is const and is just read and copied; each thread changes a copy of its own.
// Four threads with 50 rounds each make 200 overlapping copies.
TEST(RecordThreads, OneRecordMayBeReadFromManyThreadsAtOnce) {
    const EiItem item = RichItem();
    const std::string text = item.toString();
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                EiItem copy = item;
                copy.setName("other");
                EXPECT_EQ(item.toString(), text);
                // The copy differs in its name alone, and "name" sorts before "other", so the
                // comparison has to walk over equal fields before it finds the difference.
                EXPECT_LT(item, copy);
            }
        });
    }
    // The threads refer to item and text by reference, so they must end before those go out of
    // scope. Destroying a std::thread that is still joinable would also terminate the program.
    for (auto& reader : readers) {
        reader.join();
    }
}

// ---- Optional fields

TEST(RecordOptional, SetReadClear) {
    // The capture is made before the first record is touched, so the check at the end covers
    // everything this test does.
    vemtrace::Capture capture;
    EiData data;
    EXPECT_FALSE(data.hasIndexNr());
    EXPECT_EQ(data.getOrDefaultIndexNr(7), 7);
    // Zero is a value like any other: the field counts as set, and the fallback 7 is no longer
    // used.
    data.setIndexNr(0);
    EXPECT_TRUE(data.hasIndexNr());
    EXPECT_EQ(data.getIndexNr(), 0);
    EXPECT_EQ(data.getOrDefaultIndexNr(7), 0);
    data.setIndexNr(-5);  // replaces a set value
    EXPECT_EQ(data.getIndexNr(), -5);
    data.clearIndexNr();
    data.clearIndexNr();  // clearing an unset field does nothing
    EXPECT_FALSE(data.hasIndexNr());
    EXPECT_EQ(data.getOrDefaultIndexNr(7), 7);

    const EnumList fallback{SpecDbEnum("x", "", "")};
    EXPECT_EQ(data.getOrDefaultEnumList(fallback), fallback);
    // An empty list also counts as set, so the getter with a fallback returns the empty list and
    // not the one element offered.
    data.setEnumList({});
    EXPECT_TRUE(data.hasEnumList());
    EXPECT_TRUE(data.getOrDefaultEnumList(fallback).empty());
    EXPECT_NE(data, EiData()) << "set but empty differs from unset";

    Error error;
    // The fallback is not the enumerator that an unset field's plain getter returns, so a getter
    // that ignored its argument would fail here.
    EXPECT_EQ(error.getOrDefaultUnitReconditionAction(UNITRECONDITIONACTION_CHECK_FOR_MISSINGSHEET),
              UNITRECONDITIONACTION_CHECK_FOR_MISSINGSHEET);
    // A default SpecialTest has the type TESTTYPE_ADJUSTMENTTEST, so getting TESTTYPE_INFOTEST
    // back proves that the fallback itself was returned.
    EXPECT_EQ(TestRecord()
                  .getOrDefaultSpecialTest(
                      SpecialTest(TESTTYPE_INFOTEST, {}, StartInfoType(), {}, NextAction()))
                  .getTestType(),
              TESTTYPE_INFOTEST);
    EXPECT_TRUE(capture.Entries().empty()) << "getOrDefault and has never report";
}

// Pairs a getter's name, without its namespace, with a call that reads the unset field and checks
// the value it returns.
struct UnsetGetter {
    const char* function;
    std::function<void()> call;
};

// Reading an unset optional field does two things: it leaves one trace entry naming the getter,
// and it returns a default value, such as 0, false, an empty text or a default record.
TEST(RecordOptional, GetterOfAnUnsetFieldReportsWithItsName) {
    const UnsetGetter getters[] = {
        {"EiItem::getSdsEditInfo", [] { EXPECT_EQ(EiItem().getSdsEditInfo(), SdsEditInfo()); }},
        {"EiData::getIndexNr", [] { EXPECT_EQ(EiData().getIndexNr(), 0); }},
        {"EiData::getEnumList", [] { EXPECT_TRUE(EiData().getEnumList().empty()); }},
        {"SdsEditInfo::getReadOnly", [] { EXPECT_FALSE(SdsEditInfo().getReadOnly()); }},
        {"SdsEditInfo::getUnit", [] { EXPECT_EQ(SdsEditInfo().getUnit(), ""); }},
        {"SdsEditInfo::getRunTestBeforeChange",
         [] { EXPECT_EQ(SdsEditInfo().getRunTestBeforeChange(), ""); }},
        {"Error::getCleanJob", [] { EXPECT_FALSE(Error().getCleanJob()); }},
        {"Error::getUnitReconditionAction",
         [] {
             // For this enumeration the value returned for an unset field is a real enumerator, so
             // the result alone does not show that nothing was set; the has method does.
             EXPECT_EQ(Error().getUnitReconditionAction(),
                       UNITRECONDITIONACTION_DUPLICATE_SHEET_POSSIBLE);
         }},
        {"Test::getInputTest", [] { EXPECT_EQ(TestRecord().getInputTest(), InputTest()); }},
        {"Test::getOutputTest", [] { EXPECT_EQ(TestRecord().getOutputTest(), OutputTest()); }},
        {"Test::getSpecialTest", [] { EXPECT_EQ(TestRecord().getSpecialTest(), SpecialTest()); }},
        {"Result::getNumericValue", [] { EXPECT_EQ(Result().getNumericValue(), NumericValue()); }},
        {"Result::getEnumList", [] { EXPECT_TRUE(Result().getEnumList().empty()); }},
        {"ResultType::getOldID", [] { EXPECT_EQ(ResultType().getOldID(), ""); }},
        {"ResultType::getTabName", [] { EXPECT_EQ(ResultType().getTabName(), ""); }},
        {"ResultType::getPositionOnTab", [] { EXPECT_EQ(ResultType().getPositionOnTab(), 0); }},
        {"StartInfoType::getNumericValue",
         [] { EXPECT_EQ(StartInfoType().getNumericValue(), NumericValue()); }},
        {"StartInfoType::getEnumList", [] { EXPECT_TRUE(StartInfoType().getEnumList().empty()); }},
        {"Interaction::getNumericValue",
         [] { EXPECT_EQ(Interaction().getNumericValue(), NumericValue()); }},
        {"Interaction::getEnumList", [] { EXPECT_TRUE(Interaction().getEnumList().empty()); }},
        {"Interaction::getStringValue",
         [] { EXPECT_EQ(Interaction().getStringValue(), StringValue()); }},
    };
    for (const auto& getter : getters) {
        // The lambdas carry no names of their own, so the trace adds the getter's name to any
        // failure, including one raised inside the call.
        SCOPED_TRACE(getter.function);
        // A new capture for each getter keeps the entries of earlier calls out of the count below.
        vemtrace::Capture capture;
        getter.call();
        const auto entries = capture.Entries();
        // This has to be an ASSERT because entries[0] is read next and does not exist if nothing
        // was reported. One entry also means that making and comparing the default records inside
        // the call reported nothing themselves.
        ASSERT_EQ(entries.size(), 1u);
        // The entry is marked fatal, yet the getter has returned its default value and the test
        // goes on while the capture is in place.
        EXPECT_TRUE(entries[0].fatal);
        EXPECT_EQ(entries[0].kind, 1);
        EXPECT_EQ(entries[0].code, 11504);
        EXPECT_EQ(entries[0].message, "Optional not assigned");
        EXPECT_EQ(entries[0].function, std::string("trevik::iface::specdbi::") + getter.function);
        EXPECT_EQ(entries[0].unit, "specdbistructimpl");
        EXPECT_EQ(entries[0].component, "SPECDBI");
        // The line is required to be positive and no more, so edits that move the reporting code
        // do not break the test.
        EXPECT_GT(entries[0].line, 0);
    }
}

// Both records have all their optional fields unset, so printing or comparing them through the
// plain getters would leave entries in the capture. The list form is included because it prints
// its elements in the same way.
TEST(RecordOptional, TextFormsAndComparisonsNeverReadUnsetFields) {
    vemtrace::Capture capture;
    const TestRecord a, b;
    // The results do not matter here, just whether producing them reports something; the casts
    // mark them as deliberately dropped.
    static_cast<void>(a.toString());
    static_cast<void>(a == b);
    static_cast<void>(a < b);
    static_cast<void>(ToString(Tests{a, b}));
    EXPECT_TRUE(capture.Entries().empty());
}

}  // namespace
