#include "web_children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace specdbi_cli::web {

namespace {

std::string& Path() {
    static std::string path;
    return path;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        Close(read);
        Close(write);
    }
    static void Close(int& fd) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// The child with `out` and `err` as its standard output and error, and
// /dev/null as its input; its pid.
pid_t Spawn(const std::vector<std::string>& args, int out, int err) {
    std::vector<std::string> argv{ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // The console waits for its stop signals on a thread of its own, with
    // them blocked; the child takes them as any program does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int failed =
        ::posix_spawn(&pid, ToolPath().c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        throw std::runtime_error("cannot run " + ToolPath());
    }
    return pid;
}

// Reads the child's standard output and error until both end, handing
// each piece read to `take` (0: output, 1: error); false when `end` came
// first.
bool ReadBoth(int out, int err, std::optional<std::chrono::steady_clock::time_point> end,
              const std::function<void(int, const char*, std::size_t)>& take) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buffer[65536];
    while (open > 0) {
        int wait = -1;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            wait = static_cast<int>(left.count());
        }
        if (::poll(fds, 2, wait) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            take(i, buffer, static_cast<std::size_t>(n));
        }
    }
    return true;
}

int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void SetToolPath(std::string path) {
    Path() = std::move(path);
}

const std::string& ToolPath() {
    return Path();
}

ChildResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    std::size_t maxBytes) {
    Pipe out;
    Pipe err;
    const pid_t pid = Spawn(args, out.write, err.write);
    Pipe::Close(out.write);
    Pipe::Close(err.write);
    ChildResult result;
    std::string* texts[2] = {&result.out, &result.err};
    const bool ended = ReadBoth(out.read, err.read, std::chrono::steady_clock::now() + timeout,
                                [&](int i, const char* data, std::size_t n) {
                                    const std::size_t room =
                                        maxBytes - std::min(maxBytes, texts[i]->size());
                                    texts[i]->append(data, std::min(room, n));
                                });
    if (!ended) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
    }
    result.status = Reap(pid);
    if (result.timedOut) {
        result.status = -1;
    }
    return result;
}

struct ToolStream::State {
    pid_t pid = -1;
    std::atomic<bool> running{true};
    // Held while the child is reaped, so that it is never signalled after
    // its pid could be another process's.
    std::mutex reaping;
    std::thread reader;
};

ToolStream::ToolStream(const std::vector<std::string>& args,
                       std::function<void(std::string)> onLine,
                       std::function<void(int, std::string)> onEnd)
    : state_(new State) {
    Pipe out;
    Pipe err;
    try {
        state_->pid = Spawn(args, out.write, err.write);
    } catch (...) {
        delete state_;
        throw;
    }
    Pipe::Close(out.write);
    Pipe::Close(err.write);
    const int outFd = out.read;
    const int errFd = err.read;
    out.read = err.read = -1;
    State* state = state_;
    state_->reader = std::thread([state, outFd, errFd, onLine = std::move(onLine),
                                  onEnd = std::move(onEnd)] {
        std::string pending;
        std::string errors;
        ReadBoth(outFd, errFd, std::nullopt, [&](int i, const char* data, std::size_t n) {
            if (i == 1) {
                // Only the last line is kept: it says why the child ended.
                errors.append(data, n);
                if (errors.size() > 4096) {
                    errors.erase(0, errors.size() - 4096);
                }
                return;
            }
            pending.append(data, n);
            std::size_t start = 0;
            for (std::size_t newline; (newline = pending.find('\n', start)) != std::string::npos;
                 start = newline + 1) {
                onLine(pending.substr(start, newline - start));
            }
            pending.erase(0, start);
            // A line longer than any event's is no event: dropped.
            if (pending.size() > 4 * 1024 * 1024) {
                pending.clear();
            }
        });
        ::close(outFd);
        ::close(errFd);
        int status = -1;
        {
            const std::lock_guard<std::mutex> lock(state->reaping);
            status = Reap(state->pid);
            state->running = false;
        }
        while (!errors.empty() && errors.back() == '\n') {
            errors.pop_back();
        }
        const auto last = errors.rfind('\n');
        onEnd(status, last == std::string::npos ? errors : errors.substr(last + 1));
    });
}

ToolStream::~ToolStream() {
    {
        const std::lock_guard<std::mutex> lock(state_->reaping);
        if (state_->running) {
            ::kill(state_->pid, SIGTERM);
        }
    }
    state_->reader.join();
    delete state_;
}

bool ToolStream::Running() const {
    return state_->running;
}

}  // namespace specdbi_cli::web
