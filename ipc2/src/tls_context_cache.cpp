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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "thread_safety.h"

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

// The contexts kept, the last made last.
class ContextCache {
  public:
    struct Cached {
        std::string certificate;
        std::string key;
        std::string ca;
        FileStamp stamps[3];
        std::shared_ptr<const TlsContext> context;

        bool SameFiles(const Cached& other) const {
            return certificate == other.certificate && key == other.key && ca == other.ca;
        }
    };

    // The context kept for the files of `wanted`, as they are now; none when
    // none is.
    std::shared_ptr<const TlsContext> Find(const Cached& wanted) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (const Cached& held : held_) {
            if (held.SameFiles(wanted) && std::equal(held.stamps, held.stamps + 3, wanted.stamps)) {
                return held.context;
            }
        }
        return nullptr;
    }

    // Keeps `made` in the place of any for the same files.
    void Keep(const Cached& made) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::erase_if(held_, [&](const Cached& held) { return held.SameFiles(made); });
        if (held_.size() >= kCached) {
            held_.erase(held_.begin());
        }
        held_.push_back(made);
    }

  private:
    static constexpr std::size_t kCached = 4;

    Mutex mutex_;
    std::vector<Cached> held_ GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<const TlsContext> ClientContext(const TlsSettings& settings) {
    static auto* cache = new ContextCache;  // never destroyed: used until exit

    ContextCache::Cached wanted{
        settings.certificateFile, settings.keyFile, settings.caFile, {}, nullptr};
    const bool stamped = StampOf(wanted.certificate, wanted.stamps[0]) &&
                         StampOf(wanted.key, wanted.stamps[1]) &&
                         StampOf(wanted.ca, wanted.stamps[2]);
    if (stamped) {
        if (auto held = cache->Find(wanted)) {
            return held;
        }
    }
    wanted.context = TlsContext::Make(TlsContext::Role::kClient, settings);
    if (stamped) {
        cache->Keep(wanted);
    }
    return wanted.context;
}

}  // namespace trevik::proglibs::ipc2::detail
