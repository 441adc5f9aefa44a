// Compiles against the three installed umbrella headers and touches each
// library once, so that a missing header or an unexported symbol fails here.
#include <ipc2/ipc2.h>
#include <specdbi/specdbi.h>
#include <vemtrace/vemtrace.h>

#include <iostream>

int main() {
    namespace specdbi = trevik::iface::specdbi;
    specdbi::MriTuple tuple("tech", "srvc");
    auto stream = std::make_shared<trevik::proglibs::ipc2::ByteStream>(
        static_cast<std::size_t>(specdbi::MriTupleMarshaller::SizeOf(tuple)));
    specdbi::MriTupleMarshaller::Encode(stream, tuple, nullptr, nullptr);
    vemtrace::SetLevel(0);
    std::cout << specdbi::ToString(tuple) << " " << stream->Bytes().size() << " bytes, version "
              << specdbi::kInterfaceVersion << "\n";
    return specdbi::MakeInterfaceBrokers() ? 0 : 1;
}
