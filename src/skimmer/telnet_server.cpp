/*
 * Serves lines of text to telnet clients that have logged in with a call. One thread does the
 * accepting, reading, sending and dropping in a poll loop; publishing from another thread only
 * appends to the clients' queues under the mutex and writes a byte to a pipe that ends the poll
 * early. Clients are marked as closing or dead where the reason arises, and the loop removes them
 * later in one place. Closing the server stops and joins the thread first, then sends what is
 * still queued for a short time and frees everything.
 */
#include "skimmer/telnet_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr std::size_t MAX_LINE_BYTES = 256;
// Three wrong calls are answered with a new prompt; the fourth closes the connection.
constexpr int MAX_BAD_LINES = 3;
constexpr std::size_t MAX_LOG_LINES = 1000;
// The longest wait in one poll, so the loop looks at the stop flag at least this often even
// without a wake-up.
constexpr int POLL_MS = 200;
constexpr auto CLOSE_FLUSH = std::chrono::milliseconds(500);

// Telnet's command bytes: IAC starts a command; WILL WONT DO DONT take one
// option byte; SB .. IAC SE is a subnegotiation.
constexpr unsigned char IAC = 255;
constexpr unsigned char SB = 250;
constexpr unsigned char SE = 240;
// WILL to DONT are the consecutive values 251 to 254, so a range test also covers WONT and DO.
constexpr unsigned char WILL = 251;
constexpr unsigned char DONT = 254;

// One connection. It has no destructor that closes fd: whoever removes a client must close the
// socket too.
struct client {
    int fd = -1;
    std::string peer;      // address:port
    std::string call;      // after the login
    bool logged_in = false;
    int bad_lines = 0;
    // Kept between reads, since a line may arrive in several pieces.
    std::string line;      // the line being read
    // The last byte was a CR, so an LF right after it belongs to the same line end.
    bool after_cr = false;
    // Where the parser stands in a telnet command; a member because a command can be split between
    // two reads.
    enum class telnet_state { data, command, option, sub, sub_command } state = telnet_state::data;
    std::string out;       // bytes not yet sent
    std::size_t sent = 0;  // of `out`
    bool closing = false;  // close once `out` is sent
    bool dead = false;     // close now
    std::string why;       // the log line's end when it goes

    std::size_t queued() const { return out.size() - sent; }
    std::string name() const { return call.empty() ? peer : peer + " (" + call + ")"; }
};

// Expects upper case. Only letters, digits, '/' and '-' pass, so the call cannot break the
// greeting or a log line in two.
bool valid_call(const std::string& call)
{
    if (call.empty() || call.size() > 15) return false;
    for (char c : call) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// IPv6 hosts stand in brackets to keep their colons apart from the port's. An address of neither
// family gives "[?]:0".
std::string peer_name(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// The settings, descriptors and port are set before the thread starts and stay unchanged while it
// runs, so they are read without the mutex.
struct telnet_server {
    telnet_server_settings settings;
    int listen_fd = -1;
    // The pipe's two ends: serve polls the read end, wake writes to the other.
    int wake_read = -1;
    int wake_write = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Changed at login and when a client is dropped; atomic so that the count can be read without
    // the mutex.
    std::atomic<std::size_t> logged_in{0};
    std::uint16_t port = 0;

    std::mutex mutex;  // guards clients and log
    std::vector<std::unique_ptr<client>> clients;
    std::deque<std::string> log;
};

namespace {

// The caller holds the mutex. A full log loses its oldest line, so it stays bounded when nobody
// takes it.
void add_log(telnet_server* self, std::string line)
{
    if (self->log.size() >= MAX_LOG_LINES) self->log.pop_front();
    self->log.push_back(std::move(line));
}

// Only appends; the bytes leave in send_some.
void queue_line(client& c, std::string_view line)
{
    c.out.append(line);
    c.out.append("\r\n");
}

void wake(telnet_server* self)
{
    char byte = 1;
    // A full pipe is already a wake-up.
    [[maybe_unused]] ssize_t n = write(self->wake_write, &byte, 1);
}

void handle_line(telnet_server* self, client& c, std::string line)
{
    // Trim spaces at both ends.
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t lead = line.find_first_not_of(" \t");
    // A line of blanks only has no first character to keep and becomes empty.
    line.erase(0, lead == std::string::npos ? line.size() : lead);
    std::string upper = line;
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (!c.logged_in) {
        // An empty line gets the prompt again and does not count as a bad one.
        if (upper.empty()) {
            queue_line(c, TELNET_LOGIN_PROMPT);
            return;
        }
        if (!valid_call(upper)) {
            if (++c.bad_lines > MAX_BAD_LINES) {
                c.closing = true;
                c.why = "closed: no call given";
                return;
            }
            queue_line(c, TELNET_LOGIN_PROMPT);
            return;
        }
        c.call = upper;
        c.logged_in = true;
        // Paired with the subtraction in drop_client, which looks at the same logged_in flag.
        self->logged_in.fetch_add(1);
        add_log(self, "client " + c.peer + " logged in as " + c.call);
        queue_line(c, "Hello " + c.call + ", this is " + self->settings.node_call + " (vellotap skimmer).");
        queue_line(c, c.call + " de " + self->settings.node_call + " >");
        return;
    }
    // After the login only these words have an effect; other lines are ignored.
    if (upper == "BYE" || upper == "QUIT" || upper == "EXIT") {
        queue_line(c, "73 " + c.call);
        // Not dead but closing, so that the farewell is sent before the socket closes.
        c.closing = true;
        c.why = "left";
    }
}

// Takes the bytes a client sent: telnet commands dropped, lines handled.
void take_input(telnet_server* self, client& c, const unsigned char* data, std::size_t count)
{
    using state = client::telnet_state;
    // Once the client is closing or dead, the rest of its bytes are discarded.
    for (std::size_t i = 0; i < count && !c.closing && !c.dead; ++i) {
        unsigned char b = data[i];
        // In this switch "continue" means the byte is used up; "break" passes it on to the code
        // below.
        switch (c.state) {
        case state::command:
            if (b == IAC) break;  // an escaped 255: not text a call holds
            // IAC 253 1 (DO, option 1) goes from command to option and back to data, and leaves
            // nothing in the line. A command without an option ends with this byte.
            c.state = b == SB ? state::sub : (b >= WILL && b <= DONT) ? state::option : state::data;
            continue;
        case state::option:
            c.state = state::data;
            continue;
        case state::sub:
            if (b == IAC) c.state = state::sub_command;
            continue;
        case state::sub_command:
            // Only IAC SE ends a subnegotiation; after IAC, another byte leads back into it.
            c.state = b == SE ? state::data : state::sub;
            continue;
        case state::data:
            break;
        }
        // Reached only by the second IAC of an escaped pair, which is dropped here.
        if (c.state == state::command) {
            c.state = state::data;
            continue;
        }
        if (b == IAC) {
            c.state = state::command;
            continue;
        }
        if (b == '\r' || b == '\n') {
            // CR LF ends one line, and so does a CR or an LF alone. Without this test the LF would
            // count as an empty line and bring a second login prompt.
            bool second_of_pair = b == '\n' && c.after_cr;
            c.after_cr = b == '\r';
            if (second_of_pair) continue;
            handle_line(self, c, std::move(c.line));
            // A moved-from string has no specified content, so it is emptied before the next line.
            c.line.clear();
            continue;
        }
        c.after_cr = false;
        if (b == '\0') continue;
        c.line.push_back(static_cast<char>(b));
        if (c.line.size() > MAX_LINE_BYTES) {
            c.dead = true;
            c.why = "closed: a line of more than " + std::to_string(MAX_LINE_BYTES) + " bytes";
        }
    }
}

// Sends what it can without waiting. False when the connection failed.
bool send_some(client& c)
{
    while (c.queued() > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the process.
        ssize_t n = send(c.fd, c.out.data() + c.sent, c.queued(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        c.sent += static_cast<std::size_t>(n);
    }
    // The sent part is cut off only when all is out or more than 65536 bytes have gone, so that
    // the rest is not moved after each small send.
    if (c.sent > 0 && (c.sent == c.out.size() || c.sent > 65536)) {
        c.out.erase(0, c.sent);
        c.sent = 0;
    }
    return true;
}

// Takes connections until none is waiting. Runs with the mutex held.
void accept_clients(telnet_server* self)
{
    while (true) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int fd = accept4(self->listen_fd, reinterpret_cast<sockaddr*>(&address), &size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // EAGAIN, or a connection that went before it was taken
        // A small send buffer: a client that stops reading fills its queue,
        // and is dropped, after a few hundred spots, not a few megabytes.
        int buffer_bytes = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        auto c = std::make_unique<client>();
        c->fd = fd;
        c->peer = peer_name(address);
        // Counts each connection, including those that have not logged in.
        if (self->clients.size() >= self->settings.max_clients) {
            queue_line(*c, "Too many users, try again later.");
            // One try without waiting; the socket is closed whether or not the text went out.
            send_some(*c);
            close(fd);
            add_log(self, "client " + c->peer + " refused: " + std::to_string(self->settings.max_clients) +
                              " clients connected");
            continue;
        }
        add_log(self, "client " + c->peer + " connected");
        queue_line(*c, TELNET_LOGIN_PROMPT);
        self->clients.push_back(std::move(c));
    }
}

// Runs with the mutex held. `why` may be the client's own string, so it is used before the erase
// frees the client.
void drop_client(telnet_server* self, std::size_t index, const std::string& why)
{
    client& c = *self->clients[index];
    add_log(self, "client " + c.name() + " " + why);
    if (c.logged_in) self->logged_in.fetch_sub(1);
    close(c.fd);
    self->clients.erase(self->clients.begin() + static_cast<std::ptrdiff_t>(index));
}

void serve(telnet_server* self)
{
    std::vector<pollfd> fds;
    while (!self->stop.load()) {
        {
            // Held only while the list is built: poll runs without the mutex, so a publisher need
            // not wait for it.
            std::lock_guard<std::mutex> lock(self->mutex);
            fds.clear();
            fds.push_back({self->listen_fd, POLLIN, 0});
            fds.push_back({self->wake_read, POLLIN, 0});
            for (const auto& c : self->clients) {
                short events = POLLIN;
                // Asked for only with bytes queued; an idle socket is nearly always writable and
                // would make poll return at once, over and over.
                if (c->queued() > 0) events |= POLLOUT;
                fds.push_back({c->fd, events, 0});
            }
        }
        int ready = poll(fds.data(), fds.size(), POLL_MS);
        // A signal is no failure: the revents are still 0 from the list above, so that pass finds
        // nothing to read.
        if (ready < 0 && errno != EINTR) break;
        std::lock_guard<std::mutex> lock(self->mutex);
        if (fds[1].revents & POLLIN) {
            char sink[256];
            // Emptied completely, or the pipe would stay readable and the next poll would not
            // wait.
            while (read(self->wake_read, sink, sizeof sink) > 0) {
            }
        }
        // The clients polled are the first fds.size() - 2 of the list: new
        // ones are added at its end, and none is removed outside this thread.
        for (std::size_t i = 0; i + 2 < fds.size() && i < self->clients.size(); ++i) {
            client& c = *self->clients[i];
            // A hang-up or an error is read as well, because recv then tells how the connection
            // ended.
            if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
                unsigned char buffer[4096];
                ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0) {
                    c.dead = true;
                    // A reason set earlier is kept, such as the one for a client already closing.
                    if (c.why.empty()) c.why = "left";
                } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    c.dead = true;
                    if (c.why.empty()) c.why = std::string("gone: ") + std::strerror(errno);
                } else if (n > 0) {
                    take_input(self, c, buffer, static_cast<std::size_t>(n));
                }
            }
        }
        // Tries all clients, not just those poll found writable: replies made above and lines
        // published since the list was built go out in this pass.
        for (std::size_t i = 0; i < self->clients.size(); ++i) {
            client& c = *self->clients[i];
            if (!c.dead && !send_some(c)) {
                c.dead = true;
                if (c.why.empty()) c.why = "gone: the connection failed";
            }
        }
        // Backwards, because dropping a client shifts only the indexes after it.
        for (std::size_t i = self->clients.size(); i-- > 0;) {
            client& c = *self->clients[i];
            if (c.dead || (c.closing && c.queued() == 0)) drop_client(self, i, c.why);
        }
        // Last, so that places freed in this pass count toward max_clients.
        if (fds[0].revents & POLLIN) accept_clients(self);
    }
}

std::string open_error(const telnet_server_settings& settings, int error)
{
    std::string where = "port " + std::to_string(settings.port) + " on " + settings.address;
    if (error == EADDRINUSE) return where + " is in use";
    if (error == EACCES) return where + ": permission denied";
    if (error == EADDRNOTAVAIL) return where + ": no such address on this machine";
    return where + ": " + std::strerror(error);
}

// Skips descriptors that were never opened (-1). The clients' sockets are not closed here.
void close_fds(telnet_server* self)
{
    for (int fd : {self->listen_fd, self->wake_read, self->wake_write}) {
        if (fd >= 0) close(fd);
    }
}

}  // namespace

telnet_server* telnet_server_open(const telnet_server_settings& settings, std::string* error)
{
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    // Only numeric addresses are accepted, first as IPv4, then as IPv6; a host name fails both.
    // The two pointers view the same storage, and `size` records which form was filled in.
    if (inet_pton(AF_INET, settings.address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(settings.port);
        size = sizeof *in;
    } else if (inet_pton(AF_INET6, settings.address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(settings.port);
        size = sizeof *in6;
    } else {
        if (error != nullptr) *error = "bad address: " + settings.address;
        return nullptr;
    }
    if (settings.queue_bytes == 0 || settings.max_clients == 0) {
        if (error != nullptr) *error = "the queue and the number of clients must be above 0";
        return nullptr;
    }

    auto self = std::make_unique<telnet_server>();
    self->settings = settings;
    self->listen_fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // errno is saved at once, since later calls may change it; the steps below are skipped when it
    // is set.
    int fail = self->listen_fd < 0 ? errno : 0;
    if (fail == 0) {
        int yes = 1;
        // Lets a restarted server take its port while old connections linger;
        // a port another program listens on still fails.
        setsockopt(self->listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(self->listen_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(self->listen_fd, 16) != 0) {
            fail = errno;
        }
    }
    int pipe_fds[2] = {-1, -1};
    if (fail == 0 && pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) fail = errno;
    // Still -1 when the pipe was not made, which close_fds skips.
    self->wake_read = pipe_fds[0];
    self->wake_write = pipe_fds[1];
    if (fail != 0) {
        if (error != nullptr) *error = open_error(settings, fail);
        close_fds(self.get());
        return nullptr;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    // Asks for the port really bound: with port 0 in the settings the system chooses one.
    getsockname(self->listen_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size);
    self->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    try {
        // Started last, when all that serve reads is in place.
        self->thread = std::thread(serve, self.get());
    } catch (const std::system_error& e) {
        if (error != nullptr) *error = std::string("the server's thread did not start: ") + e.what();
        close_fds(self.get());
        return nullptr;
    }
    // The caller owns the server from here and ends it with telnet_server_close.
    return self.release();
}

std::uint16_t telnet_server_port(const telnet_server* self) { return self->port; }

void telnet_server_publish(telnet_server* self, std::string_view line)
{
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        for (const auto& c : self->clients) {
            if (!c->logged_in || c->dead || c->closing) continue;
            // The 2 is the CR LF that queue_line adds. With a limit of 1000, a 75-character line
            // still fits behind 923 waiting bytes (923 + 77 = 1000); with 924 the client is
            // dropped.
            if (c->queued() + line.size() + 2 > self->settings.queue_bytes) {
                // Only marked here: the serving thread may be polling this socket, so it does the
                // closing and erasing itself.
                c->dead = true;
                c->why = "dropped: " + std::to_string(c->queued()) + " bytes not read";
                continue;
            }
            queue_line(*c, line);
        }
    }
    // Needed because the running poll may not be watching for room to send. The mutex is released
    // first, so the woken thread does not have to wait for this one.
    wake(self);
}

std::size_t telnet_server_clients(const telnet_server* self) { return self->logged_in.load(); }

void telnet_server_take_log(telnet_server* self, std::vector<std::string>* out)
{
    std::lock_guard<std::mutex> lock(self->mutex);
    // Appends to what `out` already holds, oldest line first.
    for (std::string& line : self->log) out->push_back(std::move(line));
    self->log.clear();
}

void telnet_server_close(telnet_server* self)
{
    if (self == nullptr) return;
    // Set before the wake-up; in the other order the thread could wake, find it unset and poll
    // again.
    self->stop.store(true);
    wake(self);
    // From here on the clients are used without the mutex, so no other call on this server may
    // still be running.
    if (self->thread.joinable()) self->thread.join();
    // What the queues still hold goes out for a short while.
    auto deadline = std::chrono::steady_clock::now() + CLOSE_FLUSH;
    while (std::chrono::steady_clock::now() < deadline) {
        bool pending = false;
        std::vector<pollfd> fds;
        for (const auto& c : self->clients) {
            // A connection that fails here is no longer waited for.
            if (!c->dead && send_some(*c) && c->queued() > 0) {
                pending = true;
                fds.push_back({c->fd, POLLOUT, 0});
            }
        }
        if (!pending) break;
        // Waits up to 50 ms for room in one of the sockets, then the deadline is checked again.
        poll(fds.data(), fds.size(), 50);
    }
    for (const auto& c : self->clients) close(c->fd);
    close_fds(self);
    delete self;
}
