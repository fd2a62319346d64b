// Asks a UDP server and prints its answer: udpask_windows <address> <port> <text>, the address
// IPv4 or IPv6. Sends the text from one socket up to five times, waiting 2 s for an answer after
// each, prints the first answer on a line of its own and exits 0; prints "no answer" and exits 1
// when none comes. Tests run copies of it under the names a configuration lists, or does not
// list, so that the owner of its socket is a Windows process with that executable name.
#include <winsock2.h>
#include <ws2tcpip.h>
// After Winsock.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void say(const std::string& line) {
    const std::string out = line + "\n";
    DWORD n = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n,
                nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        say("usage: udpask_windows <address> <port> <text>");
        return 2;
    }
    WSADATA wsa;
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 2;
    const u_short port = ::htons(static_cast<u_short>(std::atoi(argv[2])));
    sockaddr_in to4{};
    sockaddr_in6 to6{};
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&to4);
    int toLen = sizeof to4;
    if (::inet_pton(AF_INET, argv[1], &to4.sin_addr) == 1) {
        to4.sin_family = AF_INET;
        to4.sin_port = port;
    } else if (::inet_pton(AF_INET6, argv[1], &to6.sin6_addr) == 1) {
        to6.sin6_family = AF_INET6;
        to6.sin6_port = port;
        to = reinterpret_cast<const sockaddr*>(&to6);
        toLen = sizeof to6;
    } else {
        return 2;
    }
    SOCKET s = ::socket(to->sa_family, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return 2;
    DWORD waitMs = 2000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs), sizeof waitMs);
    const std::string text = argv[3];
    for (int i = 0; i < 5; ++i) {
        ::sendto(s, text.data(), static_cast<int>(text.size()), 0, to, toLen);
        char buf[512];
        int n = ::recv(s, buf, sizeof buf, 0);
        if (n > 0) {
            say(std::string(buf, static_cast<size_t>(n)));
            ::closesocket(s);
            return 0;
        }
    }
    say("no answer");
    ::closesocket(s);
    return 1;
}
