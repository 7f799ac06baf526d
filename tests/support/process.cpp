/*
 * Starts a child with its standard streams redirected, feeds and drains them from one poll loop,
 * then reaps it for its exit status and peak memory. The order in run_process matters: set up the
 * pipes, spawn, close the child's ends, loop until both outputs reach end of file, and only then
 * wait, because a child blocked on a full pipe would never exit. The same emulator words go into
 * argv here and into shell_words, so a program starts alike from either.
 */
#include "support/process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// How long a child may run: VELLOTAP_TEST_CHILD_TIMEOUT seconds, 600 unless
// set.
std::chrono::seconds child_time_limit()
{
    // atol gives 0 for text that is no number, so unset, unreadable, zero and negative values all
    // end up at 600.
    const char* text = std::getenv("VELLOTAP_TEST_CHILD_TIMEOUT");
    const long seconds = text != nullptr ? std::atol(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 600);
}

// The emulator's words in a build for another processor, none otherwise.
std::vector<std::string> emulator_words()
{
    std::vector<std::string> words;
#if defined(VELLOTAP_TEST_EMULATOR)
    std::istringstream text(VELLOTAP_TEST_EMULATOR);
    // Words are split at white space alone, with no quoting, so a single word cannot contain a
    // blank.
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
#endif
    return words;
}

// A plain prefix test on the text: "/usr/bin/env" matches, while a bare "sh" does not and would
// get the emulator's words.
bool is_host_program(const std::string& program)
{
    return program.starts_with("/bin/") || program.starts_with("/usr/");
}

// The posix_spawn family returns its error number instead of setting errno, so `result` goes to
// strerror directly.
void check(int result, const char* what)
{
    if (result != 0) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(result));
    }
}

}  // namespace

process_result run_process(const std::string& program, const std::vector<std::string>& args,
                           const process_input& input, const std::string& cwd)
{
    // A child that stops reading its input early must not end the test run.
    std::signal(SIGPIPE, SIG_IGN);

    // Only the input pipe is optional; its -1 entries mean "no pipe", and the code after the spawn
    // tests for them.
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (input.from == process_input::kind::pipe && pipe(in_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }

    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "file actions");
    switch (input.from) {
    case process_input::kind::null_device:
        check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "stdin");
        break;
    case process_input::kind::file:
        check(posix_spawn_file_actions_addopen(&actions, 0, input.value.c_str(), O_RDONLY, 0),
              "stdin");
        break;
    case process_input::kind::pipe:
        check(posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0), "stdin");
        // The child must drop its inherited copy of the write end, or its own standard input would
        // never reach end of file.
        check(posix_spawn_file_actions_addclose(&actions, in_pipe[1]), "stdin");
        break;
    }
    check(posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1), "stdout");
    check(posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2), "stderr");
    check(posix_spawn_file_actions_addclose(&actions, out_pipe[0]), "stdout");
    check(posix_spawn_file_actions_addclose(&actions, err_pipe[0]), "stderr");
    // File actions run in the order added, before the program is executed: a relative input file
    // was opened from the caller's directory, while a relative `program` is looked up from `cwd`.
    if (!cwd.empty()) {
        check(posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()), "chdir");
    }

    // A build for another processor runs its programs through the emulator
    // that runs the tests: its words, then the program. The machine's own
    // programs (a shell, cmake) run as they are.
    std::vector<std::string> emulator;
    if (!is_host_program(program)) {
        emulator = emulator_words();
    }
    // These pointers borrow from `emulator`, `program` and `args`, which must stay unchanged until
    // the spawn returns.
    std::vector<char*> argv;
    for (std::string& word : emulator) {
        argv.push_back(word.data());
    }
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp searches PATH, so the emulator may be given by a bare name; without one,
    // `program` is taken as a path.
    if (emulator.empty()) {
        check(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), "spawn");
    } else {
        check(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ), "spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds these write ends, the reads below would never see end of file, and
    // the loop would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    process_result result;
    std::size_t written = 0;
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        // A blocking write of a large input could stall here while the child is stalled on its own
        // full output pipe.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
        // With nothing to write, closing at once gives the child an immediate end of file.
        if (input.value.empty()) {
            close(in_pipe[1]);
            in_pipe[1] = -1;
        }
    }

    // Drain both outputs while feeding the input, so that no pipe fills up.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_pipe[1], POLLOUT, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_outputs = 2;
    const auto deadline = std::chrono::steady_clock::now() + child_time_limit();
    bool killed = false;
    while (open_outputs > 0) {
        nfds_t count = fds[2].fd >= 0 ? 3 : 2;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            // A child that hangs fails its test instead of the whole run.
            kill(pid, SIGKILL);
            killed = true;
        }
        // The cast rounds down, so one millisecond is added: with 5.7 ms left, poll waits 6 and
        // wakes past the deadline. The cap keeps the value within an int, and the loop simply goes
        // round again. After the kill there is no deadline left to watch.
        const int waited = poll(fds, count, killed ? -1 : static_cast<int>(std::min<long long>(
                                                                 left.count() + 1, 60000)));
        if (waited < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("poll failed");
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still buffered, so the stream counts as ended only
            // when read returns no bytes.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
                char buffer[65536];
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_outputs;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(fds[2].fd, input.value.data() + written, input.value.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            }
            // EAGAIN means the pipe is full for now and the same bytes are tried again later;
            // another error gives up the rest.
            if (n < 0 && errno != EAGAIN) {
                written = input.value.size();  // the child stopped reading
            }
            if (written == input.value.size()) {
                close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) {
        close(fds[2].fd);
    }

    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (killed) {
        result.err += "[killed after " + std::to_string(child_time_limit().count()) + " s]\n";
    }
    result.peak_rss_kb = usage.ru_maxrss;
    return result;
}

process_result run_vellotap(const std::vector<std::string>& args, const process_input& input,
                            const std::string& cwd)
{
    return run_process(VELLOTAP_PATH, args, input, cwd);
}

std::string shell_words(const std::string& program)
{
    std::string words;
    std::vector<std::string> all = is_host_program(program) ? std::vector<std::string>{}
                                                            : emulator_words();
    all.push_back(program);
    for (const std::string& word : all) {
        std::string quoted = "'";
        for (char c : word) {
            // A single quote cannot be escaped inside single quotes, so the string is closed, an
            // escaped quote added and the string reopened: it's becomes 'it'\''s'.
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        words += (words.empty() ? "" : " ") + quoted + "'";
    }
    return words;
}

std::string number_arg(double value)
{
    // For example, 0.25 gives "0.25" and 1234567 gives "1.23457e+06".
    std::ostringstream out;
    out << value;
    return out.str();
}
