// Runs one WireGuard device on a Linux TUN interface, for end-to-end tests and benchmarks.
//
//   wgharness <tun-name> <uapi-set-file | ->
//
// Creates the interface (up, MTU 1420), applies the UAPI "set" text from the file (or standard
// input), brings the device up and runs until SIGTERM or SIGINT. SIGUSR1 prints the UAPI "get"
// text and the TUN interface's offload counters; both are printed once more at exit. Device errors
// appear as console lines on standard output. Exit status: 0 after a signal, 1 when the device
// stopped by itself, 2 on set-up errors.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <thread>

#include "base/console.h"
#include "base/format.h"
#include "platform/linux/tun_linux.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

using namespace quellmark;

// The sanitizers bring their own operator new; allocations are counted only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_COUNT_ALLOCS 0
#endif
#endif
#ifndef QM_COUNT_ALLOCS
#define QM_COUNT_ALLOCS 1
#endif

#if QM_COUNT_ALLOCS
namespace {
std::atomic<unsigned long long> gAllocs{0};
}  // namespace

void* operator new(size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    gAllocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
#endif

namespace {

class StdoutSink : public ConsoleSink {
  public:
    void write(Stream s, std::string_view line) override {
        int fd = s == Stream::out ? 1 : 2;
        [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    }
};

void printGet(WgDevice& dev) {
    auto get = dev.ipcGet();
    std::string text = "--- uapi get\n";
    if (!get.ok()) {
        text += get.error().message() + "\n";
    } else {
        // Everything but the key lines: keys are never printed.
        size_t i = 0;
        while (i < get->size()) {
            size_t j = get->find('\n', i);
            if (j == std::string::npos) j = get->size() - 1;
            std::string_view line(get->data() + i, j + 1 - i);
            if (line.rfind("private_key=", 0) != 0 && line.rfind("preshared_key=", 0) != 0) {
                text.append(line);
            }
            i = j + 1;
        }
    }
    text += "--- end\n";
    consoleWrite(Stream::out, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: wgharness <tun-name> <uapi-set-file | ->\n");
        return 2;
    }
    static StdoutSink sink;
    setConsoleSink(&sink);
    ::signal(SIGPIPE, SIG_IGN);

    // Signals are taken by sigwait in the main thread only.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::stringstream text;
    if (std::string(argv[2]) == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream f(argv[2]);
        if (!f) {
            std::fprintf(stderr, "wgharness: cannot read %s\n", argv[2]);
            return 2;
        }
        text << f.rdbuf();
    }

    auto tun = LinuxTun::create(argv[1], 1420);
    if (!tun.ok()) {
        std::fprintf(stderr, "wgharness: %s\n", tun.error().message().c_str());
        return 2;
    }
    std::shared_ptr<LinuxTun> linuxTun = std::move(tun.value());
    std::shared_ptr<Tun> shared = linuxTun;
    auto printOffloads = [&] {
        LinuxTun::OffloadCounts c = linuxTun->offloadCounts();
        consoleWrite(Stream::out,
                     strprintf("wgharness: tun offloads %s, super-packets split %llu, "
                               "coalesced writes %llu\n",
                               linuxTun->offloads() ? "on" : "off", (unsigned long long)c.split,
                               (unsigned long long)c.coalesced));
#if QM_COUNT_ALLOCS
        consoleWrite(Stream::out, strprintf("wgharness: allocations %llu\n", gAllocs.load()));
#endif
    };
    auto dev = newWgDevice(shared, newDefaultBind(), newWgErrorLogger());
    if (Error e = dev->ipcSet(text.str())) {
        std::fprintf(stderr, "wgharness: configure wireguard: %s (errno %d)\n", e.message().c_str(),
                     e.sysCode());
        dev->close();
        return 2;
    }
    if (Error e = dev->up()) {
        std::fprintf(stderr, "wgharness: bring up wireguard: %s\n", e.message().c_str());
        dev->close();
        return 2;
    }
    consoleWrite(Stream::out, "wgharness: up\n");

    // The device may stop by itself; SIGUSR2 from this watcher ends the wait below.
    std::thread watcher([&] {
        dev->stopped().wait();
        ::kill(::getpid(), SIGUSR2);
    });
    int code = 0;
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGUSR1) {
            printGet(*dev);
            printOffloads();
            continue;
        }
        if (sig == SIGUSR2) code = 1;
        break;
    }
    printGet(*dev);
    printOffloads();
    dev->close();
    watcher.join();
    return code;
}
