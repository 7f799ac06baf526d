// A small server of spot lines for trying cluster clients against the
// skimmer's telnet server without a band to decode:
//
//   spot_server PORT SECONDS FILE
//
// listens on 127.0.0.1:PORT (0: any free port), prints the port on standard
// output, waits for a client to log in, publishes each line of FILE to it
// (one every 0.2 s), and ends SECONDS after it started, or at once with
// exit status 1 when the port cannot be opened. The server's log goes to
// standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skimmer/telnet_server.h"

namespace {

void print_log(telnet_server* server)
{
    std::vector<std::string> log;
    telnet_server_take_log(server, &log);
    for (const std::string& line : log) std::fprintf(stderr, "spot_server: %s\n", line.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: spot_server PORT SECONDS FILE\n");
        return 2;
    }
    std::vector<std::string> lines;
    std::ifstream in(argv[3]);
    if (!in) {
        std::fprintf(stderr, "spot_server: cannot read %s\n", argv[3]);
        return 1;
    }
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    telnet_server_settings settings;
    settings.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    settings.node_call = "N0CALL-#";
    std::string error;
    telnet_server* server = telnet_server_open(settings, &error);
    if (server == nullptr) {
        std::fprintf(stderr, "spot_server: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(telnet_server_port(server)));
    std::fflush(stdout);

    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    std::size_t next = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (telnet_server_clients(server) > 0 && next < lines.size()) telnet_server_publish(server, lines[next++]);
        print_log(server);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    telnet_server_close(server);
    return 0;
}
