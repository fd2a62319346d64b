// The full-tunnel engine's platform in memory, shared by the tests of the engine, its run record
// and its leak switches: a physical adapter (physIf) with a default route via 192.168.1.1 and
// its LAN, and a configuration with one peer at 203.0.113.7:51820.
#pragma once

#include "base/clock.h"
#include "config/config.h"
#include "platform/platform.h"
#include "tests/support/fake_platform.h"
#include "tests/support/testpackets.h"

namespace quellmark::testing {

inline Config fullTunnelConfig() {
    Config c;
    c.Address = ip("10.8.0.2");
    c.PrivateKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
    c.PublicKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
    c.Endpoint = "203.0.113.7:51820";
    c.EndpointIP = ip("203.0.113.7");
    c.EndpointPort = 51820;
    return c;
}

struct FullTunnelRig {
    FakeRoutes routes;
    FakeAdapters adapters;
    FakeWgDevices devices;
    FakeCommands commands;
    FakeRunState state;
    Platform p;
    FullTunnelRig() {
        p.state = &state;
        p.clock = &realClock();
        p.routes = &routes;
        p.adapter = &adapters;
        p.wireguard = &devices;
        p.commands = &commands;
        routes.addRow(physIf, "0.0.0.0/0", "192.168.1.1", 25);
        routes.addRow(physIf, "192.168.1.0/24", "", 0);
    }
};

}  // namespace quellmark::testing
