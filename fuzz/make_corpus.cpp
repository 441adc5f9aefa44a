// Writes the seed corpus of the wire fuzz target: for every marshaller of
// wire_targets.h, the encoding of a value with every optional field set and
// two elements in every list, behind the byte that selects that marshaller.
//
//   build-fuzz/fuzz/specdbi_fuzz_corpus fuzz/corpus
//
// The files in fuzz/corpus were made this way; rerun it when the table or a
// layout changes.

#include <cstdio>
#include <fstream>
#include <string>

#include "wire_targets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const auto& targets = specdbi_fuzz::Targets();
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const specdbi_test::Bytes bytes = targets[i].sample(specdbi_test::Optionals::kSet);
        const std::string name = targets[i].name;
        const std::string path =
            std::string(argv[1]) + "/" + name.substr(0, name.find("Marshaller")) + ".bin";
        std::ofstream out(path, std::ios::binary);
        const auto selector = static_cast<char>(i);
        out.write(&selector, 1);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
