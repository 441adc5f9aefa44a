/*
 * Starts a program with its three standard streams on pipes, and lets a test write to it, wait for
 * text in its output and collect its exit status. Two reader threads run Collect, appending to
 * output_ and errors_ under mutex_ and signalling changed_, on which the waiting methods sleep.
 * Wait reaps the process once and keeps the result, so Stop, Kill and the destructor can follow
 * one another in different orders. The input descriptor, reaped_ and status_ are not covered by
 * the mutex.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace specdbi_test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, bool ownGroup) {
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps these descriptors out of the started program, which gets only the copies
    // dup2 makes as 0, 1 and 2. If it inherited the write end of its own input, it would never see
    // end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    // The arrays only borrow the strings' characters, which outlive the posix_spawn call below.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    const auto replaced = [&](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        // The length includes the equals sign, so for "PATH=/bin" the five characters "PATH=" are
        // compared: "PATH=/opt" replaces it, "PATHS=/opt" does not.
        const std::size_t length = equals != nullptr ? equals - entry + 1 : std::strlen(entry);
        for (const std::string& own : environment) {
            if (own.compare(0, length, entry, length) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            envp.push_back(*entry);
        }
    }
    for (const std::string& own : environment) {
        envp.push_back(const_cast<char*>(own.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const int spawned =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + program);
    }
    // The readers start only after the parent has closed its copies of the write ends; otherwise
    // read would never report end of file and the joins would hang.
    outputReader_ = std::thread([this, fd = out[0]] { Collect(fd, output_); });
    errorReader_ = std::thread([this, fd = err[0]] { Collect(fd, errors_); });
}

ChildProcess::~ChildProcess() {
    // The kill comes before Wait so that a program still running is not given the whole default
    // time to end by itself.
    if (!reaped_) {
        Kill(SIGKILL);
        Wait();
    }
    if (input_ >= 0) {
        ::close(input_);
    }
    outputReader_.join();
    errorReader_.join();
}

void ChildProcess::Collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        // Reads without the lock, so a silent program does not block those who look at the text
        // collected so far.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        into.append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // The address of the buffer tells which stream this thread serves.
    if (&into == &output_) {
        outputDone_ = true;
    } else {
        errorsDone_ = true;
    }
    changed_.notify_all();
}

namespace {

int Occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    // Counts matches that don't overlap, several on one line included: "aa" is found twice in
    // "aaaa".
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

}  // namespace

bool ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds wait,
                               int occurrences) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] {
        // The end of output also wakes the waiter, so the count is checked again to tell success
        // from a program that ended early.
        return Occurrences(output_, text) >= occurrences || outputDone_;
    }) && Occurrences(output_, text) >= occurrences;
}

int ChildProcess::CountLines(const std::string& text) {
    std::lock_guard lock(mutex_);
    return Occurrences(output_, text);
}

int ChildProcess::CountErrors(const std::string& text) {
    std::lock_guard lock(mutex_);
    return Occurrences(errors_, text);
}

bool ChildProcess::WaitForError(const std::string& text, std::chrono::milliseconds wait,
                                int occurrences) {
    std::unique_lock lock(mutex_);
    // Unlike WaitForLine, this waits the full time even if the stream has ended.
    return changed_.wait_for(lock, wait, [&] { return Occurrences(errors_, text) >= occurrences; });
}

std::string ChildProcess::Output() {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string ChildProcess::Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool ChildProcess::WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the text, so the loop resumes after what was written. With the
    // input already closed nothing is written, and the result is false.
    while (input_ >= 0 && written < text.size()) {
        const ssize_t n = ::write(input_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return written == text.size();
}

int ChildProcess::Stop(std::chrono::milliseconds wait) {
    if (input_ >= 0) {
        ::close(input_);
        // Marks the input as closed, so that WriteLine refuses and the destructor does not close
        // the number again.
        input_ = -1;
    }
    return Wait(wait);
}

void ChildProcess::Kill(int signal) {
    // Once reaped, the pid may be given to another process, so it must not be signalled.
    if (!reaped_) {
        ::kill(pid_, signal);
    }
}

int ChildProcess::Wait(std::chrono::milliseconds wait) {
    if (reaped_) {
        return status_;
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    int status = 0;
    for (;;) {
        // waitpid has no time limit of its own, so it is polled every 5 ms until the deadline.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            break;
        }
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
            status_ = -1;
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    // A program ended by SIGKILL (9) from Kill gives 137; one that returns 3 gives 3.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // What it wrote before it ended is collected before anyone reads it (a
    // process it started may still hold the pipes: bounded).
    std::unique_lock lock(mutex_);
    // Uses what is left of the deadline, but at least one second: a program that ends after 2 of
    // 10 seconds leaves up to 8 for its output.
    changed_.wait_until(lock,
                        std::max(until, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                        [this] { return outputDone_ && errorsDone_; });
    return status_;
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink adds no terminating null, so the length it returned bounds the string.
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

}  // namespace specdbi_test
