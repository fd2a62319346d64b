// Runs one WireGuard device on a Wintun adapter, for end-to-end tests under Wine.
//
//   wintun_harness_windows <uapi-set-file>
//   wintun_harness_windows gateway
//
// The second form prints the default gateway the full-tunnel engine would choose from the
// system's routing table, "gateway <address> index <interface index>", and ends.
//
// Creates the adapter "Quellmark" through the adapter back-end (wintun.dll from the executable's
// directory), applies the UAPI "set" text from the file, brings the device up and prints
// "harness: up <adapter LUID>". Then it reads commands, one per line, from standard input:
// "get" prints the UAPI "get" text without key lines between "--- uapi get" and "--- end";
// "quit" or the end of the input closes the device and ends the program. Device errors appear
// as console lines on standard output. Exit status: 0 after quit, 1 when the device stopped by
// itself, 2 on set-up errors.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "base/console.h"
#include "fulltunnel/fulltunnel.h"
#include "platform/windows/adapter_windows.h"
#include "platform/windows/routes_windows.h"
#include "platform/windows/winapi_windows.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

using namespace quellmark;

namespace {

// Each text one WriteFile, exactly its bytes.
class StdoutSink : public ConsoleSink {
  public:
    void write(Stream s, std::string_view line) override {
        HANDLE h = ::GetStdHandle(s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
        DWORD n = 0;
        ::WriteFile(h, line.data(), DWORD(line.size()), &n, nullptr);
    }
};

void printGet(WgDevice& dev) {
    Result<std::string> get = dev.ipcGet();
    std::string text = "--- uapi get\n";
    if (!get.ok()) {
        text += get.error().message() + "\n";
    } else {
        std::istringstream lines(*get);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("private_key=", 0) == 0 || line.rfind("preshared_key=", 0) == 0)
                continue;
            text += line + "\n";
        }
    }
    text += "--- end\n";
    consoleWrite(Stream::out, text);
}

int printGateway() {
    WindowsRoutes routes;
    // The way to an address no route of the test network holds: the default route's.
    Result<defaultRoute> gw = defaultGateway(routes, quellmark::IPAddr::v4(198, 51, 100, 1));
    if (!gw.ok()) {
        consoleWrite(Stream::err, "harness: find default gateway: " + gw.error().message() + "\n");
        return 1;
    }
    NET_LUID luid;
    luid.Value = gw->ifLUID;
    NET_IFINDEX index = 0;
    if (::ConvertInterfaceLuidToIndex(&luid, &index) != NO_ERROR) index = 0;
    consoleWrite(Stream::out,
                 "gateway " + gw->gateway.str() + " index " + std::to_string(index) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    static StdoutSink sink;
    setConsoleSink(&sink);
    if (argc != 2) {
        consoleWrite(Stream::err, "usage: wintun_harness_windows <uapi-set-file> | gateway\n");
        return 2;
    }
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    if (std::string(argv[1]) == "gateway") return printGateway();
    std::ifstream f(argv[1]);
    if (!f) {
        consoleWrite(Stream::err, std::string("harness: cannot read ") + argv[1] + "\n");
        return 2;
    }
    std::stringstream text;
    text << f.rdbuf();

    WintunAdapters adapters;
    Result<Adapter> adapter = adapters.createAdapter("Quellmark", 1420);
    if (!adapter.ok()) {
        consoleWrite(Stream::err,
                     "harness: create wintun adapter: " + adapter.error().message() + "\n");
        return 2;
    }
    std::unique_ptr<WgDevice> dev = newWgDevice(adapter->tun, newDefaultBind(), newWgErrorLogger());
    if (Error e = dev->ipcSet(text.str())) {
        consoleWrite(Stream::err, "harness: configure wireguard: " + e.message() + "\n");
        dev->close();
        return 2;
    }
    if (Error e = dev->up()) {
        consoleWrite(Stream::err, "harness: bring up wireguard: " + e.message() + "\n");
        dev->close();
        return 2;
    }
    char luid[32];
    std::snprintf(luid, sizeof luid, "%016llx", static_cast<unsigned long long>(adapter->ifLUID));
    consoleWrite(Stream::out, std::string("harness: up ") + luid + "\n");

    std::string cmd;
    while (std::getline(std::cin, cmd)) {
        if (!cmd.empty() && cmd.back() == '\r') cmd.pop_back();
        if (cmd == "get") printGet(*dev);
        if (cmd == "quit") break;
        if (dev->stopped().fired()) break;
    }
    int code = dev->stopped().fired() ? 1 : 0;
    dev->close();
    consoleWrite(Stream::out, "harness: closed\n");
    return code;
}
