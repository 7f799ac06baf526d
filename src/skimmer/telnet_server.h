#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The telnet server of a skimmer: clients connect, give their call, and from
// then on receive every spot line published, as cluster nodes serve them.
//
// The protocol, in lines that end in CR LF:
//   server: "Please enter your callsign:"
//   client: a call (letters, digits, '/', '-'; 1 to 15 characters; case
//           does not matter; telnet option bytes are ignored). Anything else
//           gets the prompt again; a fourth bad line, or a line of more than
//           256 bytes, closes the connection.
//   server: "Hello K1ABC, this is N0CALL-# (vellotap skimmer)." and the
//           prompt line "K1ABC de N0CALL-# >".
//   server: every spot line published after the login.
//   client: "bye", "quit" or "exit" closes the connection; other lines are
//           read and ignored.
//
// Threads. telnet_server_open starts a thread of the server's own that
// accepts, reads and writes with non-blocking sockets in a poll() loop; the
// other functions may be called from any one thread of the caller (they are
// safe to call while the server's thread runs). telnet_server_publish never
// waits for a client: it appends the line to each logged-in client's queue
// and wakes the thread. A client whose queue would grow past
// settings.queue_bytes (one that reads too slowly, or not at all) is dropped,
// and the others go on.
//
// The log. Library code prints nothing: what happened to clients (connected,
// logged in, dropped, gone) comes back as lines the caller takes with
// telnet_server_take_log and prints where its log goes.
//
// Memory: per client its queue (at most queue_bytes) and a line buffer; at
// most settings.max_clients clients, later ones are told so and closed; log
// lines not taken are kept up to 1000, the oldest dropped beyond.

struct telnet_server_settings {
    // The address to listen on, as digits (IPv4 "127.0.0.1", "0.0.0.0", or
    // IPv6 "::1", "::").
    std::string address = "127.0.0.1";
    // The TCP port; 0 lets the system choose one (telnet_server_port says
    // which).
    std::uint16_t port = 7300;
    // The name of this skimmer in the greeting (the spotter's call).
    std::string node_call = "N0CALL-#";
    // A client with more than this many bytes not yet sent is dropped.
    std::size_t queue_bytes = 256 * 1024;
    std::size_t max_clients = 100;
};

// The prompt line, without its CR LF.
inline constexpr char TELNET_LOGIN_PROMPT[] = "Please enter your callsign:";

struct telnet_server;  // opaque

// Opens the listening socket and starts the server's thread; the caller owns
// the server and ends it with telnet_server_close. On an error returns
// nullptr and sets *error (when not null) to a sentence for a message, e.g.
// "port 7300 on 127.0.0.1 is in use" or "bad address: 127.0.0.x". Fails when
// the address is no IP address, the port is in use, the socket cannot be
// made or the thread cannot start.
telnet_server* telnet_server_open(const telnet_server_settings& settings, std::string* error);

// The port the server listens on (the one chosen when settings.port was 0).
std::uint16_t telnet_server_port(const telnet_server* self);

// Sends `line` (without line end; the server adds CR LF) to every client
// logged in at this moment. Never blocks on a client.
void telnet_server_publish(telnet_server* self, std::string_view line);

// The number of clients logged in now.
std::size_t telnet_server_clients(const telnet_server* self);

// Moves the log lines gathered since the last call into `out` (appended, in
// order): "client 127.0.0.1:40312 connected", "client 127.0.0.1:40312
// logged in as K1ABC", "client 127.0.0.1:40312 (K1ABC) dropped: 262144
// bytes not read", "client 127.0.0.1:40312 (K1ABC) left".
void telnet_server_take_log(telnet_server* self, std::vector<std::string>* out);

// Stops the thread, sends what the clients' queues still hold for up to
// 0.5 s, closes every connection and the listening socket, and frees the
// server. nullptr is allowed.
void telnet_server_close(telnet_server* self);
