// The web console's live calls and statistics come from the tool's own
// commands (monitor, stats, list, and the catalogue), each run as a child
// process of this program: their answers and messages are the command
// line's, and a watcher's wait never holds a thread of the console's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace specdbi_cli::web {

struct ChildResult {
    int status = -1;  // the exit status; -1 when it was killed or never ran
    std::string out;
    std::string err;
    bool timedOut = false;
};

// This program's path, for running it again (read once, at start).
void SetToolPath(std::string path);
const std::string& ToolPath();

// Runs the tool with `args` (after the program name), standard input empty;
// what it writes beyond `maxBytes` on either stream is dropped. Killed when
// it takes longer than `timeout`.
ChildResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    std::size_t maxBytes);

// A long-running child of the tool whose standard output is read line by
// line on a thread of its own.
class ToolStream {
  public:
    // `onLine` runs on the reading thread for each line (without its
    // newline); `onEnd` once when the child has ended, with its last
    // standard error line.
    ToolStream(const std::vector<std::string>& args, std::function<void(std::string)> onLine,
               std::function<void(int status, std::string lastError)> onEnd);
    ~ToolStream();  // ends the child (SIGTERM) and joins the thread
    ToolStream(const ToolStream&) = delete;
    ToolStream& operator=(const ToolStream&) = delete;

    bool Running() const;

  private:
    struct State;
    State* state_;
};

}  // namespace specdbi_cli::web
