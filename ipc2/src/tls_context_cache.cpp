#include "tls_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace trevik::proglibs::ipc2::detail {

namespace {

// Client contexts by their files. Building one costs more than a millisecond
// (OpenSSL loads and checks every file), so connections share it while the
// three files stay as they were; a changed file, or a key file whose mode
// changed, makes a new one, which checks everything again.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    mode_t mode = 0;
    long long modified = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
};

bool StampOf(const std::string& path, FileStamp& stamp) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    stamp = {info.st_dev, info.st_ino, info.st_size, info.st_mode,
             static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec};
    return true;
}

}  // namespace

std::shared_ptr<const TlsContext> ClientContext(const TlsSettings& settings) {
    struct Cached {
        std::string certificate;
        std::string key;
        std::string ca;
        FileStamp stamps[3];
        std::shared_ptr<const TlsContext> context;
    };
    constexpr std::size_t kCached = 4;
    static std::mutex mutex;
    static auto* cache = new std::vector<Cached>;  // never destroyed: used until exit

    Cached wanted{settings.certificateFile, settings.keyFile, settings.caFile, {}, nullptr};
    const bool stamped = StampOf(wanted.certificate, wanted.stamps[0]) &&
                         StampOf(wanted.key, wanted.stamps[1]) &&
                         StampOf(wanted.ca, wanted.stamps[2]);
    if (stamped) {
        std::lock_guard lock(mutex);
        for (const Cached& held : *cache) {
            if (held.certificate == wanted.certificate && held.key == wanted.key &&
                held.ca == wanted.ca && std::equal(held.stamps, held.stamps + 3, wanted.stamps)) {
                return held.context;
            }
        }
    }
    wanted.context = TlsContext::Make(TlsContext::Role::kClient, settings);
    if (stamped) {
        std::lock_guard lock(mutex);
        std::erase_if(*cache, [&](const Cached& held) {
            return held.certificate == wanted.certificate && held.key == wanted.key &&
                   held.ca == wanted.ca;
        });
        if (cache->size() >= kCached) {
            cache->erase(cache->begin());
        }
        cache->push_back(wanted);
    }
    return wanted.context;
}

}  // namespace trevik::proglibs::ipc2::detail
