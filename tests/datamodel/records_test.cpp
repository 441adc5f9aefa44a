// Records: text forms, comparisons, copies, moves and optional fields.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <specdbi/datamodel.h>
#include <sstream>
#include <string>
#include <vector>
#include <vemtrace/vemtrace.h>

namespace specdbi = trevik::iface::specdbi;
using namespace trevik::iface::specdbi;

namespace {

template <class R>
std::string DefaultText() {
    return R().toString();
}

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
    {"Test", DefaultText<Test>,
     "Test; technical_mri=; service_mri=; id=; resource_type=; test_type=TESTTYPE_ADJUSTMENTTEST; "
     "csn=; old_id=; precondition=PRECONDITION_NO_PRECONDITION; service_name=; name=; "
     "scope=SCOPE_EKOM; long_description=; record_status=RECORDSTATUS_APPROVED; "
     "input_test='none'; output_test='none'; special_test='none'; warning_message=; "
     "test_capsule=; possible_mris=[]"},
};

TEST(RecordText, DefaultRecords) {
    for (const auto& c : kDefaultTexts) {
        EXPECT_EQ(c.text(), c.expected) << c.record;
    }
}

}  // namespace
