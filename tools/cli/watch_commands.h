// The tool's commands on running servers beside call: list, ping, monitor,
// stats, capture and replay. Each registers itself on the tool's command line
// and runs when chosen.
#pragma once

#include <iosfwd>
#include <memory>

namespace CLI {
class App;
}

namespace specdbi_cli {

class WatchCommands {
  public:
    explicit WatchCommands(CLI::App& app);
    ~WatchCommands();
    WatchCommands(const WatchCommands&) = delete;
    WatchCommands& operator=(const WatchCommands&) = delete;

    // Whether the command line chose one of them.
    bool Chosen() const;
    // Runs the chosen one; its exit status. A failure is one line on `err`.
    int Run(std::ostream& out, std::ostream& err);

    struct Options;

  private:
    std::unique_ptr<Options> options_;
};

}  // namespace specdbi_cli
