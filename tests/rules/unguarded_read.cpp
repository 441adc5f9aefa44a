// Compiled by Clang with -Wthread-safety only, and expected to fail: a read
// of a member guarded by one of the library's locks, without the lock. It
// shows that the library's annotations reach the analysis.
#include <specdbi/thread_annotations.h>

namespace trevik::iface::specdbi {

class Counter {
  public:
    int Locked() {
        detail::MutexLock lock(mutex_);
        return count_;
    }
    int Unlocked() { return count_; }

  private:
    detail::Mutex mutex_;
    int count_ SPECDBI_GUARDED_BY(mutex_) = 0;
};

}  // namespace trevik::iface::specdbi

int main() {
    trevik::iface::specdbi::Counter counter;
    return counter.Locked() + counter.Unlocked();
}
