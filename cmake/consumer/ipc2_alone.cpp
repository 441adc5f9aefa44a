// Uses the IPC runtime stand-in on its own: a program linking specdbi::ipc2
// alone must build and start, although the runtime needs the trace stand-in.
#include <ipc2/ipc2.h>

#include <iostream>
#include <memory>

int main() {
    namespace ipc2 = trevik::proglibs::ipc2;
    const auto stream = std::make_shared<ipc2::ByteStream>(std::size_t{4});
    ipc2::IntMarshaller::Encode(stream, 258, nullptr);
    const bool ok = ipc2::IntMarshaller::Decode(stream, nullptr) == 258;
    std::cout << (ok ? "ipc2 alone works\n" : "ipc2 alone: int did not round trip\n");
    return ok ? 0 : 1;
}
