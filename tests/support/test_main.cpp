// main() of every test program: each runs with a runtime folder of its own, so
// that test programs running at once never meet each other's servers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string folder;
pid_t owner = 0;

void RemoveFolder() {
    if (folder.empty() || ::getpid() != owner) {
        return;  // a forked child leaves its parent's folder alone
    }
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                ::unlink((folder + "/" + name).c_str());
            }
        }
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    char pattern[] = "/tmp/ipc2-test-XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) {
        folder = made;
        owner = ::getpid();
        ::setenv("IPC2_RUNTIME_DIR", made, 1);
        std::atexit(RemoveFolder);
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
