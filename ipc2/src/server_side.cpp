#include "server_side.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "ipc2/marshallers.h"

namespace trevik::proglibs::ipc2::detail {

namespace {

constexpr const char* kDeliver = "trevik::proglibs::ipc2::Connection::Send";

}  // namespace

std::uint8_t ModuleId(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    const auto index = it - names.begin();
    if (it == names.end() || index >= 255) {
        return 0;
    }
    return static_cast<std::uint8_t>(index + 1);
}

std::shared_ptr<ByteStream> ServingConnection::Deliver(const std::shared_ptr<ByteStream>& request) {
    if (IsClosed()) {
        return nullptr;
    }
    const std::shared_ptr<ConnectionHandler> self = shared_from_this();
    std::int32_t id = 0;
    try {
        id = IntMarshaller::Decode(request, self);
        const std::shared_ptr<IStub> stub = id == 0 ? RootStub() : GetStub(id);
        if (!stub) {
            ReportRuntime(__LINE__, kDeliver,
                          "Request for object id %d, which has no stub on this connection", id);
            return nullptr;
        }
        return stub->Receive(request, self);
    } catch (const std::exception& e) {
        ReportRuntime(__LINE__, kDeliver, "Request for object id %d failed: %s", id, e.what());
    } catch (...) {
        ReportRuntime(__LINE__, kDeliver,
                      "Request for object id %d failed with an unknown exception", id);
    }
    return nullptr;
}

// The registered object's stub, made on first use. Made under a lock of its
// own (never the table lock), so concurrent first requests make one stub.
std::shared_ptr<IStub> ServingConnection::RootStub() {
    if (auto stub = GetStub(0)) {
        return stub;
    }
    std::lock_guard lock(rootCreation_);
    if (auto stub = GetStub(0)) {
        return stub;
    }
    if (!server_->factory) {
        return nullptr;
    }
    auto stub = server_->factory(server_->object, 0, shared_from_this());
    if (!stub) {
        return nullptr;
    }
    // Kept under the object the stub says it serves: the factory may serve
    // a newer registration than the one this connection was opened with,
    // and the older object may be gone and its address reused.
    void* const key = stub->GetObjectKey();
    return AdoptStub(0, key, std::move(stub));
}

void ServingConnection::TellDisconnected() {
    if (!disconnectTold_.exchange(true)) {
        if (server_->events.closed) {
            server_->events.closed(shared_from_this());
        }
    }
}

}  // namespace trevik::proglibs::ipc2::detail
