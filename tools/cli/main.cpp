// The specdbi command-line tool; see cli.h.
#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
    return specdbi_cli::Run(argc, argv, std::cin, std::cout, std::cerr);
}
