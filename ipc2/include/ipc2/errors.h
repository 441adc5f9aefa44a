// The failures the connector reports to its callers.
#pragma once

#include <stdexcept>
#include <string>

namespace trevik::proglibs::ipc2 {

// No server is registered under the name asked for, or its protocol differs.
class ConnectFailed : public std::runtime_error {
  public:
    explicit ConnectFailed(const std::string& what) : std::runtime_error(what) {}
};

// A server name could not be published: a name that would leave the folder,
// a folder that is not safe, or a live server of another process holding it.
class RegisterFailed : public std::runtime_error {
  public:
    explicit RegisterFailed(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace trevik::proglibs::ipc2
