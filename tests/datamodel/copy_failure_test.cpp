// Copy assignment and decoding when memory runs out: the target of a copy
// keeps its value, and a decode fails whole, leaving nothing half made (the
// sanitizer builds check that nothing leaks and nothing is freed twice).
// Each attempt runs on a fresh thread, which has no kept blocks to take.
//
// This program replaces the global allocation functions so that an
// allocation can be made to fail on purpose; it is a program of its own so
// that no other test runs under the replacement.

#include <gtest/gtest.h>

#include <ipc2/ipc2.h>
#include <specdbi/datamodel.h>
#include <specdbi/wire.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {
// Allocations left before the next one fails; negative: none fails.
long allocationsBeforeFailure = -1;
}  // namespace

// Neither side is inlined: GCC would otherwise see free() meet a pointer
// from malloc() through operator new and warn of a mismatch that the
// replacement itself rules out.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (allocationsBeforeFailure == 0) {
        throw std::bad_alloc();
    }
    if (allocationsBeforeFailure > 0) {
        --allocationsBeforeFailure;
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace trevik::iface::specdbi;

// Runs `step` on a thread of its own. A new thread keeps no freed blocks yet
// (impl_blocks.h), so every block the step needs comes from the allocation
// functions above, where it can be made to fail.
template <class Step>
void OnFreshThread(Step step) {
    std::thread(step).join();
}

Error RichError() {
    Error error;
    error.setTechnicalMri(std::string(100, 't'));  // too long for the small-string buffer
    error.setDravinCode(DravinErrorCode(std::string(50, 'm'), std::string(50, 's'), "x"));
    error.setUsageCounter(UsageCounter(std::string(60, 'e'), std::string(60, 'r')));
    error.setCleanJob(true);
    return error;
}

// Fails the first, second, ... allocation of the copy in turn until the copy
// goes through; after every failure the target must be exactly as before.
TEST(RecordCopyAssignment, FailedCopyLeavesTheTargetUnchanged) {
    const Error source = RichError();
    Error target;
    target.setName(std::string(80, 'n'));
    const std::string before = target.toString();

    int failures = 0;
    for (long allowed = 0;; ++allowed) {
        bool done = false;
        OnFreshThread([&] {
            allocationsBeforeFailure = allowed;
            try {
                target = source;
                done = true;
            } catch (const std::bad_alloc&) {
                ++failures;
            }
            allocationsBeforeFailure = -1;
        });
        if (done) {
            break;
        }
        ASSERT_EQ(target.toString(), before) << "after failing allocation " << allowed;
    }
    EXPECT_GT(failures, 3);
    EXPECT_EQ(target, source);
}

TEST(RecordDecode, FailedAllocationFailsTheWholeDecode) {
    namespace ipc2 = trevik::proglibs::ipc2;
    const Errors errors{RichError(), Error(), RichError()};
    auto encoded = std::make_shared<ipc2::ByteStream>(
        static_cast<std::size_t>(ErrorsMarshaller::SizeOf(errors)));
    ErrorsMarshaller::Encode(encoded, errors, nullptr, nullptr);
    const std::vector<std::uint8_t> bytes(encoded->Bytes().begin(), encoded->Bytes().end());

    int failures = 0;
    for (long allowed = 0;; ++allowed) {
        bool done = false;
        OnFreshThread([&] {
            auto stream = std::make_shared<ipc2::ByteStream>(bytes);
            allocationsBeforeFailure = allowed;
            try {
                const Errors decoded = ErrorsMarshaller::Decode(stream, nullptr, nullptr);
                allocationsBeforeFailure = -1;
                EXPECT_EQ(decoded, errors);
                done = true;
            } catch (const std::bad_alloc&) {
                ++failures;
            }
            allocationsBeforeFailure = -1;
        });
        if (done) {
            break;
        }
    }
    EXPECT_GT(failures, 5);
}

}  // namespace
