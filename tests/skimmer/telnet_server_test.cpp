#include "skimmer/telnet_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto WAIT = std::chrono::seconds(10);

// A plain TCP client on 127.0.0.1, as a telnet user's program is one.
struct tcp_client {
    int fd = -1;
    std::string received;

    explicit tcp_client(std::uint16_t port, int receive_buffer_bytes = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer_bytes > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof receive_buffer_bytes);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~tcp_client()
    {
        if (fd >= 0) close(fd);
    }
    tcp_client(const tcp_client&) = delete;
    tcp_client& operator=(const tcp_client&) = delete;

    void send_text(const std::string& text) const
    {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Reads until `text` has come (true) or WAIT has passed or the server
    // closed (false).
    bool wait_for(const std::string& text)
    {
        auto deadline = clock_type::now() + WAIT;
        while (received.find(text) == std::string::npos) {
            if (clock_type::now() >= deadline) return false;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // True once the server has closed the connection, within WAIT.
    bool wait_closed()
    {
        auto deadline = clock_type::now() + WAIT;
        while (clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[65536];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return false;
    }
};

// A server on a port the system picks, closed at the end of the test.
struct server_guard {
    telnet_server* server = nullptr;
    explicit server_guard(telnet_server_settings settings = {})
    {
        settings.port = 0;
        if (settings.node_call == telnet_server_settings{}.node_call) settings.node_call = "N0TEST-#";
        std::string error;
        server = telnet_server_open(settings, &error);
        EXPECT_NE(server, nullptr) << error;
    }
    ~server_guard() { telnet_server_close(server); }
    std::uint16_t port() const { return telnet_server_port(server); }
};

bool wait_until(const std::function<bool()>& done)
{
    auto deadline = clock_type::now() + WAIT;
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_clients(telnet_server* server, std::size_t count)
{
    return wait_until([&] { return telnet_server_clients(server) == count; });
}

bool log_has(telnet_server* server, std::vector<std::string>* log, const std::string& text)
{
    return wait_until([&] {
        telnet_server_take_log(server, log);
        for (const std::string& line : *log) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    });
}

const char SPOT[] = "DX de N0TEST-#:  14025.3  K1ABC        CW    24 dB  22 WPM  CQ        1234Z";

TEST(TelnetServer, AsksForTheCallThenSendsSpotsInCrLfLines)
{
    server_guard s;
    ASSERT_NE(s.server, nullptr);
    tcp_client c(s.port());
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.wait_for("\r\n"));
    EXPECT_EQ(c.received, "Please enter your callsign:\r\n");
    // Spots before the login are not sent to this client.
    telnet_server_publish(s.server, "an early line");
    // Telnet option bytes before the call are ignored; case does not matter.
    c.send_text("\xff\xfd\x01\xff\xfb\x18" "dl2xyz\r\n");
    ASSERT_TRUE(c.wait_for("DL2XYZ de N0TEST-# >\r\n"));
    ASSERT_TRUE(wait_clients(s.server, 1));
    telnet_server_publish(s.server, SPOT);
    ASSERT_TRUE(c.wait_for(std::string(SPOT) + "\r\n"));
    EXPECT_EQ(c.received, "Please enter your callsign:\r\n"
                          "Hello DL2XYZ, this is N0TEST-# (vellotap skimmer).\r\n"
                          "DL2XYZ de N0TEST-# >\r\n" +
                              std::string(SPOT) + "\r\n");
    std::vector<std::string> log;
    EXPECT_TRUE(log_has(s.server, &log, "logged in as DL2XYZ"));
    c.send_text("bye\r\n");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_TRUE(wait_clients(s.server, 0));
    EXPECT_TRUE(log_has(s.server, &log, "(DL2XYZ) left"));
}

TEST(TelnetServer, PromptsAgainForABadCallAndClosesAfterTooMany)
{
    server_guard s;
    tcp_client c(s.port());
    ASSERT_TRUE(c.wait_for("callsign:\r\n"));
    c.send_text("not a call\r\n");
    ASSERT_TRUE(c.wait_for("callsign:\r\nPlease enter your callsign:\r\n"));
    c.send_text("x y\r\nx y\nx y\r\n");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(telnet_server_clients(s.server), 0u);
}

// Every client logged in gets every line; one that goes away in the middle
// of a line of its own, or in the middle of the spots, does not disturb the
// others.
TEST(TelnetServer, FansSpotsOutToEveryClient)
{
    server_guard s;
    tcp_client a(s.port());
    tcp_client b(s.port());
    {
        tcp_client gone(s.port());
        ASSERT_TRUE(gone.wait_for("callsign:\r\n"));
        gone.send_text("K1");  // half a line, then the connection closes
    }
    auto leaving = std::make_unique<tcp_client>(s.port());
    a.send_text("K1ABC\r\n");
    b.send_text("W1AW\n");
    leaving->send_text("OH2BH\r\n");
    ASSERT_TRUE(a.wait_for(">\r\n"));
    ASSERT_TRUE(b.wait_for(">\r\n"));
    ASSERT_TRUE(leaving->wait_for(">\r\n"));
    ASSERT_TRUE(wait_clients(s.server, 3));
    for (int i = 0; i < 100; ++i) {
        telnet_server_publish(s.server, "spot " + std::to_string(i));
        if (i == 10) {
            // Gone with spots still unread, while more are published.
            ASSERT_TRUE(leaving->wait_for("spot 3\r\n"));
            leaving.reset();
        }
    }
    for (tcp_client* c : {&a, &b}) {
        ASSERT_TRUE(c->wait_for("spot 99\r\n"));
        std::string expected;
        for (int i = 0; i < 100; ++i) expected += "spot " + std::to_string(i) + "\r\n";
        EXPECT_NE(c->received.find(expected), std::string::npos);
    }
    std::vector<std::string> log;
    EXPECT_TRUE(log_has(s.server, &log, "(OH2BH) "));
    EXPECT_TRUE(wait_clients(s.server, 2));
}

// A client that never reads fills its queue and is dropped; the caller does
// not wait for it, and the others go on getting every line.
TEST(TelnetServer, DropsAClientThatNeverReads)
{
    telnet_server_settings settings;
    settings.queue_bytes = 16 * 1024;
    server_guard s(settings);
    tcp_client reader(s.port());
    tcp_client sleeper(s.port(), 4096);
    reader.send_text("K1ABC\r\n");
    sleeper.send_text("W1AW\r\n");
    ASSERT_TRUE(wait_clients(s.server, 2));
    ASSERT_TRUE(reader.wait_for(">\r\n"));

    std::string line(70, 'x');
    const int lines = 20000;  // 1.4 MB: far more than the socket buffers and the queue hold
    for (int i = 0; i < lines; ++i) {
        std::string numbered = line + std::to_string(i);
        telnet_server_publish(s.server, numbered);
        // The reader keeps up; the sleeper never reads.
        if (i % 100 == 99) {
            ASSERT_TRUE(reader.wait_for(numbered + "\r\n"));
        }
    }
    ASSERT_TRUE(reader.wait_for(line + std::to_string(lines - 1) + "\r\n"));
    std::vector<std::string> log;
    EXPECT_TRUE(log_has(s.server, &log, "(W1AW) dropped: "));
    EXPECT_TRUE(wait_clients(s.server, 1));
    EXPECT_TRUE(sleeper.wait_closed());
    // Every line reached the reader, in order.
    std::size_t at = 0;
    for (int i = 0; i < lines; i += 997) {
        at = reader.received.find(line + std::to_string(i) + "\r\n", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
}

TEST(TelnetServer, ReportsAPortInUseAndABadAddress)
{
    server_guard first;
    ASSERT_NE(first.server, nullptr);
    telnet_server_settings settings;
    settings.port = first.port();
    std::string error;
    EXPECT_EQ(telnet_server_open(settings, &error), nullptr);
    EXPECT_EQ(error, "port " + std::to_string(first.port()) + " on 127.0.0.1 is in use");
    settings.address = "127.0.0.x";
    EXPECT_EQ(telnet_server_open(settings, &error), nullptr);
    EXPECT_EQ(error, "bad address: 127.0.0.x");
}

TEST(TelnetServer, ClosesWithClientsConnected)
{
    telnet_server_settings settings;
    settings.port = 0;
    telnet_server* server = telnet_server_open(settings, nullptr);
    ASSERT_NE(server, nullptr);
    tcp_client c(telnet_server_port(server));
    c.send_text("K1ABC\r\n");
    ASSERT_TRUE(c.wait_for(">\r\n"));
    ASSERT_TRUE(wait_clients(server, 1));
    telnet_server_publish(server, "last spot");
    telnet_server_close(server);
    EXPECT_TRUE(c.wait_closed());
    EXPECT_NE(c.received.find("last spot\r\n"), std::string::npos);
}

}  // namespace
