// specdbi web: the service console in a browser. A local web server, on
// loopback unless --listen names another address (then over HTTPS only),
// whose pages show the item tree, call any operation from a form, stream
// the calls as they arrive and draw their latencies. Every request needs
// the access token printed with the address.
#pragma once

#include <iosfwd>
#include <memory>

namespace CLI {
class App;
}

namespace specdbi_cli {

class WebCommand {
  public:
    explicit WebCommand(CLI::App& app);
    ~WebCommand();
    WebCommand(const WebCommand&) = delete;
    WebCommand& operator=(const WebCommand&) = delete;

    bool Chosen() const;
    // Serves until SIGINT or SIGTERM; its exit status. A failure is one line
    // on `err`, and so is each request (its path without the query).
    int Run(std::ostream& out, std::ostream& err);

    struct Options;

  private:
    std::unique_ptr<Options> options_;
};

}  // namespace specdbi_cli
