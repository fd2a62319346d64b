// The network watcher's Windows binding over fakes of the three notification functions: every
// kind of change reaches the subscriber, ending the subscription cancels each registration, a
// registration that fails undoes the others, a resume from sleep reaches every open subscription
// as a change, and missing functions are named.
#include "platform/windows/routewatch_windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace quellmark {
namespace {

struct FakeNotify {
    PIPFORWARD_CHANGE_CALLBACK route = nullptr;
    PIPINTERFACE_CHANGE_CALLBACK iface = nullptr;
    PUNICAST_IPADDRESS_CHANGE_CALLBACK addr = nullptr;
    std::vector<PVOID> contexts;
    std::vector<HANDLE> cancelled;
    DWORD addrError = 0;
    ADDRESS_FAMILY family = AF_INET;  // what each registration must ask for
};
FakeNotify* f = nullptr;

HANDLE handleOf(int n) {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x100 + n));
}

DWORD WINAPI fRoute(ADDRESS_FAMILY family, PIPFORWARD_CHANGE_CALLBACK cb, PVOID ctx,
                    BOOLEAN initial, HANDLE* h) {
    EXPECT_EQ(family, f->family);
    EXPECT_FALSE(initial);
    f->route = cb;
    f->contexts.push_back(ctx);
    *h = handleOf(1);
    return NO_ERROR;
}
DWORD WINAPI fIface(ADDRESS_FAMILY family, PIPINTERFACE_CHANGE_CALLBACK cb, PVOID ctx,
                    BOOLEAN initial, HANDLE* h) {
    EXPECT_EQ(family, f->family);
    EXPECT_FALSE(initial);
    f->iface = cb;
    f->contexts.push_back(ctx);
    *h = handleOf(2);
    return NO_ERROR;
}
DWORD WINAPI fAddr(ADDRESS_FAMILY family, PUNICAST_IPADDRESS_CHANGE_CALLBACK cb, PVOID ctx,
                   BOOLEAN initial, HANDLE* h) {
    EXPECT_EQ(family, f->family);
    EXPECT_FALSE(initial);
    if (f->addrError) return f->addrError;
    f->addr = cb;
    f->contexts.push_back(ctx);
    *h = handleOf(3);
    return NO_ERROR;
}
DWORD WINAPI fCancel(HANDLE h) {
    f->cancelled.push_back(h);
    return NO_ERROR;
}

NotifyApi fakeNotifyApi() {
    return {fRoute, fIface, fAddr, fCancel};
}

TEST(WindowsRouteWatch, EveryKindOfChangeReachesTheSubscriberUntilItEnds) {
    FakeNotify fake;
    f = &fake;
    WindowsRouteWatch watcher(fakeNotifyApi());
    std::atomic<int> changes{0};
    Result<std::unique_ptr<RouteWatch>> w = watcher.watch([&] { changes++; }, false);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_EQ(fake.contexts.size(), 3u);
    MIB_IPFORWARD_ROW2 route{};
    MIB_IPINTERFACE_ROW iface{};
    MIB_UNICASTIPADDRESS_ROW addr{};
    fake.route(fake.contexts[0], &route, MibDeleteInstance);
    fake.iface(fake.contexts[1], &iface, MibParameterNotification);
    fake.addr(fake.contexts[2], &addr, MibAddInstance);
    EXPECT_EQ(changes.load(), 3);
    EXPECT_TRUE(fake.cancelled.empty());
    w->reset();
    EXPECT_EQ(fake.cancelled, (std::vector<HANDLE>{handleOf(1), handleOf(2), handleOf(3)}));
    f = nullptr;
}

// A subscriber that asks for IPv6 registers each notification for both families (AF_UNSPEC).
TEST(WindowsRouteWatch, IPv6IsAskedForWithAFUnspec) {
    FakeNotify fake;
    fake.family = AF_UNSPEC;
    f = &fake;
    WindowsRouteWatch watcher(fakeNotifyApi());
    std::atomic<int> changes{0};
    Result<std::unique_ptr<RouteWatch>> w = watcher.watch([&] { changes++; }, true);
    ASSERT_TRUE(w.ok()) << w.error().message();
    ASSERT_EQ(fake.contexts.size(), 3u);
    MIB_IPFORWARD_ROW2 route{};
    route.DestinationPrefix.Prefix.si_family = AF_INET6;
    fake.route(fake.contexts[0], &route, MibAddInstance);
    EXPECT_EQ(changes.load(), 1);
    w->reset();
    EXPECT_EQ(fake.cancelled.size(), 3u);
    f = nullptr;
}

// The network a machine wakes on may not be the one it slept on: a resume is a change to every
// subscription open at the time, through the same callback as a route change, and to none once
// it has ended.
TEST(WindowsRouteWatch, AResumeFromSleepIsAChangeToEachOpenSubscription) {
    FakeNotify fake;
    f = &fake;
    WindowsRouteWatch watcher(fakeNotifyApi());
    std::atomic<int> first{0}, second{0};
    Result<std::unique_ptr<RouteWatch>> w1 = watcher.watch([&] { first++; }, false);
    Result<std::unique_ptr<RouteWatch>> w2 = watcher.watch([&] { second++; }, false);
    ASSERT_TRUE(w1.ok() && w2.ok());
    systemResumed();
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    w1->reset();
    systemResumed();
    EXPECT_EQ(first.load(), 1) << "an ended subscription hears nothing";
    EXPECT_EQ(second.load(), 2);
    w2->reset();
    f = nullptr;
}

TEST(WindowsRouteWatch, AFailedRegistrationUndoesTheOthers) {
    FakeNotify fake;
    fake.addrError = ERROR_NOT_SUPPORTED;
    f = &fake;
    WindowsRouteWatch watcher(fakeNotifyApi());
    Result<std::unique_ptr<RouteWatch>> w = watcher.watch([] {}, false);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message().rfind("NotifyUnicastIpAddressChange: ", 0), 0u)
        << w.error().message();
    EXPECT_EQ(fake.cancelled, (std::vector<HANDLE>{handleOf(1), handleOf(2)}));
    f = nullptr;

    NotifyApi partial = fakeNotifyApi();
    partial.NotifyIpInterfaceChange = nullptr;
    EXPECT_EQ(WindowsRouteWatch(partial).watch([] {}, false).error().message(),
              "NotifyIpInterfaceChange is not available on this system");
}

// What the system (Wine here) offers: either a subscription that ends cleanly or an error that
// names the reason.
TEST(WindowsRouteWatch, TheSystemsFunctions) {
    WindowsRouteWatch watcher;
    Result<std::unique_ptr<RouteWatch>> w = watcher.watch([] {}, false);
    if (!w.ok()) {
        EXPECT_FALSE(w.error().message().empty());
        GTEST_SKIP() << "no route notifications here: " << w.error().message();
    }
    w->reset();
}

}  // namespace
}  // namespace quellmark
