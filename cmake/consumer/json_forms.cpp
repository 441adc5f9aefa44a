// The JSON forms through the installed package: a record written and read
// back, and a bad document refused with the path of the bad value.
#include <specdbi/json.h>
#include <specdbi/specdbi.h>

#include <iostream>

int main() {
    namespace specdbi = trevik::iface::specdbi;
    const specdbi::MriTuple tuple("10.2.1", "1.1.1");
    const specdbi::Json form = specdbi::ToJson(tuple);
    std::cout << form.dump() << "\n";
    if (specdbi::FromJson<specdbi::MriTuple>(form) != tuple) {
        return 1;
    }
    try {
        specdbi::FromJson<specdbi::MriTuples>(specdbi::Json::parse(R"([{"technical_mri":1}])"));
    } catch (const specdbi::JsonError& e) {
        std::cout << e.what() << "\n";
        return e.path() == "[0].technical_mri" ? 0 : 1;
    }
    return 1;
}
