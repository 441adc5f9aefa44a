// ToString of primitives and interface references, printing of lists and
// value sets, and the value sets' list behaviour.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <specdbi/datamodel.h>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace trevik::iface::specdbi;
// Inside a test body the name Test is GoogleTest's own.
using TestRecord = trevik::iface::specdbi::Test;

// Value sets are types of their own, not plain vectors.
static_assert(!std::is_same_v<EngineStates, std::vector<EngineState>>);
static_assert(std::is_base_of_v<std::vector<std::string>, Mris>);

namespace {

// Both texts are finished strings, so a table of cases runs its conversions while it is built and
// only compares afterwards. The strings carry their own length, which lets a case hold a zero
// byte.
struct TextCase {
    std::string text;
    std::string expected;
};

TEST(ToString, Primitives) {
    const TextCase cases[] = {
        {ToString<std::uint8_t>(48), "0"},
        {ToString<std::uint8_t>(65), "A"},
        {ToString<std::uint8_t>(0), std::string(1, '\0')},
        {ToString<std::int32_t>(48), "48"},
        {ToString<std::int32_t>(-42), "-42"},
        {ToString<std::int32_t>(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
        {ToString<std::int64_t>(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {ToString<std::int64_t>(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        {ToString<double>(0.1), "0.1"},
        {ToString<double>(0.0001), "0.0001"},
        {ToString<double>(0.00001), "1e-05"},
        {ToString<double>(100.0), "100"},
        {ToString<double>(3.0), "3"},
        {ToString<double>(123456.7), "123457"},
        {ToString<double>(1234567.0), "1.23457e+06"},
        {ToString<double>(1e100), "1e+100"},
        {ToString<double>(-2.5), "-2.5"},
        {ToString<bool>(true), "1"},
        {ToString<bool>(false), "0"},
        {ToString<std::string>("  blanks kept \n"), "  blanks kept \n"},
        {ToString<std::string>(""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

// A host may set a global locale that groups digits and writes a decimal
// comma. The texts of the interface are built in fresh streams and must not
// take that locale's number formats.
struct GroupingPunctuation : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds one char of value 3, not the digit: groups of three, repeated to the left.
    // A stream that took this locale would print 1234567 as 1.234.567.
    std::string do_grouping() const override { return "\3"; }
};

// The global locale belongs to the whole process, so the former one is kept and put back after
// each test; otherwise later tests would run under the grouping one.
class UnderGroupingGlobalLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        // std::locale::global returns the locale it replaces. The new facet has a reference count
        // of zero, so the locale owns and deletes it. Only streams constructed after this call
        // start with the new locale.
        previous_ =
            std::locale::global(std::locale(std::locale::classic(), new GroupingPunctuation));
    }
    void TearDown() override { std::locale::global(previous_); }

  private:
    std::locale previous_;
};

// The comma in "1,5" is text handed to NumericValue and must come through as it is. The numbers
// beside it are the real check: 20000 and 1000 would read 20.000 and 1.000 if a stream took the
// global locale.
TEST_F(UnderGroupingGlobalLocale, NumbersKeepTheirPlainForm) {
    Error error;
    error.setUsageCounterThreshold(-1234567);
    const TextCase cases[] = {
        {ToString<std::int32_t>(1234567), "1234567"},
        {ToString<std::int64_t>(-9876543210), "-9876543210"},
        {ToString<double>(1234.5), "1234.5"},
        {ToString<double>(1234567.0), "1.23457e+06"},
        {ToString(NumericValue("1,5", "", 20000)),
         "NumericValue; min=1,5; max=; default_value=20000"},
        {ToString(EiDataList{EiData("d", 1000, NumericValue(), std::nullopt)}),
         "[EiData; id=d; index_nr=1000; numeric_value=NumericValue; min=; max=; default_value=0; "
         "enum_list='none']"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
    // The separators on both sides are part of the match, so the number has to stand whole and
    // ungrouped between them.
    EXPECT_THAT(error.toString(), ::testing::HasSubstr("; usage_counter_threshold=-1234567;"));
}

// How a stream writes a pointer, null included, is left to the standard library. The expected text
// is therefore made by the same insertion instead of being spelled out.
std::string PointerText(const void* address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

TEST(ToString, InterfaceReferencesPrintTheAddress) {
    // The aliasing pointers below share ownership of this int but store the address of the char.
    // Letting them go frees the int and never runs an interface's destructor on the char. They may
    // be printed, but not dereferenced.
    const auto owner = std::make_shared<int>(0);
    char object;
    // Only the address matters, so a reference aliasing some object will do.
    const std::shared_ptr<ISpecdbi> root(owner, reinterpret_cast<ISpecdbi*>(&object));
    const std::shared_ptr<IServerSession> session(owner,
                                                  reinterpret_cast<IServerSession*>(&object));
    const std::shared_ptr<InterfaceBrokers> brokers(owner,
                                                    reinterpret_cast<InterfaceBrokers*>(&object));
    EXPECT_EQ(ToString(root), PointerText(&object));
    EXPECT_EQ(ToString(session), PointerText(&object));
    EXPECT_EQ(ToString(brokers), PointerText(&object));
    EXPECT_EQ(ToString(std::shared_ptr<IServerSession>()), PointerText(nullptr));
}

// A list's text form of one element.
std::string Bracketed(const std::string& element) {
    return std::string("[").append(element).append("]");
}

TEST(ToString, ListsAndValueSets) {
    EngineStates states;
    // Taken before the first push_back, so it is the text of an empty set.
    const std::string emptyStates = ToString(states);
    states.push_back(ENGINESTATE_IDLE);
    states.push_back(ENGINESTATE_OFF);

    // 42 has no enumerator here, and the printer must name it as unknown instead of failing or
    // leaving it out. The repeated value must appear twice.
    SpecdbTypeMask mask{SPECDBTYPE_PARAMETER, SPECDBTYPE_PARAMETER, static_cast<SpecdbType>(42)};
    Mris mris;
    // Elements are joined without quoting or escaping: "a,b" and an empty string give "[a,b, ]".
    // The text is for reading and cannot be split back into its elements.
    mris.push_back("a,b");
    mris.push_back("");

    const TextCase cases[] = {
        {emptyStates, "[]"},
        {ToString(states), "[ENGINESTATE_IDLE, ENGINESTATE_OFF]"},
        {ToString(mask), "[SPECDBTYPE_PARAMETER, SPECDBTYPE_PARAMETER, unknown SpecdbType]"},
        {ToString(mris), "[a,b, ]"},
        {ToString(Mris()), "[]"},
        {ToString(MriTuples(2)),
         "[MriTuple; technical_mri=; service_mri=, MriTuple; technical_mri=; service_mri=]"},
        {ToString(Errors()), "[]"},
        {ToString(EiDataList{EiData()}), Bracketed(EiData().toString())},
        {ToString(EiItems{EiItem()}), Bracketed(EiItem().toString())},
        {ToString(ErrorDescriptions{ErrorDescription("c", "d")}),
         "[ErrorDescription; csn=c; long_description=d]"},
        {ToString(InteractionList{Interaction()}), Bracketed(Interaction().toString())},
        {ToString(ResultList{Result()}), Bracketed(Result().toString())},
        {ToString(EnumList{SpecDbEnum(), SpecDbEnum()}),
         "[SpecDbEnum; id=; oldID=; description=, SpecDbEnum; id=; oldID=; description=]"},
        {ToString(SpecdbResultList{SpecdbResult()}), Bracketed(SpecdbResult().toString())},
        {ToString(Tests{TestRecord()}), Bracketed(TestRecord().toString())},
        {ToString(Error()), Error().toString()},
        {ToString(SCOPE_ML), "SCOPE_ML"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(ListPrinting, EachPieceIsInsertedOnItsOwn) {
    std::ostringstream out;
    // A width holds for one insertion and then falls back to zero. The opening bracket uses it up,
    // so width 3 pads that single character with two dots. If the list were inserted as one
    // string, it would be longer than 3 and get no dots.
    out << std::setw(3) << std::setfill('.') << EngineStates{ENGINESTATE_IDLE, ENGINESTATE_OFF};
    EXPECT_EQ(out.str(), "..[ENGINESTATE_IDLE, ENGINESTATE_OFF]");
}

TEST(ValueSet, BehavesAsAnOrderedList) {
    SpecdbTypeMask mask;
    EXPECT_TRUE(mask.empty());
    mask.push_back(SPECDBTYPE_INFO_TEST);
    mask.push_back(SPECDBTYPE_RESOURCE);
    mask.push_back(SPECDBTYPE_INFO_TEST);  // duplicates are kept, order is not changed
    // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
    ASSERT_EQ(mask.size(), 3u);
    EXPECT_EQ(mask[0], SPECDBTYPE_INFO_TEST);
    EXPECT_EQ(mask[1], SPECDBTYPE_RESOURCE);
    EXPECT_EQ(mask,
              (SpecdbTypeMask{SPECDBTYPE_INFO_TEST, SPECDBTYPE_RESOURCE, SPECDBTYPE_INFO_TEST}));
    EXPECT_NE(mask,
              (SpecdbTypeMask{SPECDBTYPE_RESOURCE, SPECDBTYPE_INFO_TEST, SPECDBTYPE_INFO_TEST}));
    std::vector<SpecdbType> seen(mask.begin(), mask.end());
    EXPECT_EQ(seen.size(), 3u);
    const SpecdbTypeMask copy = mask;
    EXPECT_EQ(copy, mask);
    // A plain list of the elements converts on request, keeping its order.
    EXPECT_EQ(SpecdbTypeMask(seen), mask);
    // The conversion from a plain vector is explicit, as in the line above. A vector passed where
    // a SpecdbTypeMask is expected must not compile.
    static_assert(!std::is_convertible_v<std::vector<SpecdbType>, SpecdbTypeMask>);
}

}  // namespace
