// The platform record: every contract the engine uses to reach the operating system.
//
// The engine receives one Platform at start-up and keeps it for the run. Only the entry point
// (through hostPlatform()) names a back-end; tests assemble a record of in-memory back-ends.
#pragma once

#include <string>
#include <vector>

namespace quellmark {

class AdapterApi;
class Clock;
class CommandsApi;
class Divert;
class LeakGuardApi;
class ProcInfo;
class RouteApi;
class RunStateApi;
class RouteWatchApi;
class SystemApi;
class UdpNet;
class wgDeviceFactory;

struct Platform {
    SystemApi* system = nullptr;  // executable path, environment, files, resolver, console
    Clock* clock = nullptr;       // monotonic and wall time, waits
    Divert* divert = nullptr;     // packet capture, injection and socket events (split mode)
    UdpNet* udp = nullptr;        // IPv4 UDP sockets with a read deadline
    ProcInfo* procs = nullptr;    // process names and connection-owner tables

    CommandsApi* commands = nullptr;      // shutdown requests, hidden system commands
    RouteApi* routes = nullptr;           // IPv4 routes, addresses, interface settings, DNS servers
    RouteWatchApi* routeWatch = nullptr;  // changes of routes, addresses, links; null: none
    AdapterApi* adapter = nullptr;        // the full-tunnel virtual adapter
    LeakGuardApi* leaks = nullptr;        // full-tunnel firewall rules of the leak switches
    RunStateApi* state = nullptr;         // records of what a run changed (null: none are kept)
    wgDeviceFactory* wireguard = nullptr;  // null: the built-in WireGuard device
};

// The back-ends of the OS this binary was built for; lives for the whole process.
Platform& hostPlatform();

// The process's arguments as UTF-8 texts, the program first. Windows reads its own UTF-16
// command line (argv there is in the legacy code page, which cannot hold every path); elsewhere
// argv is taken as it is.
std::vector<std::string> hostArguments(int argc, char** argv);

}  // namespace quellmark
