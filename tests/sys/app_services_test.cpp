/*
 * Checks the replaceable hooks behind free functions such as watchdog_disable and mnt_IsLogState.
 * Each test installs a struct of fakes, calls the free functions to see the fakes answer, then
 * installs an empty struct, which puts the defaults back for whatever runs next in the process.
 */
#include "sys/app_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<std::string> g_calls;

TEST(AppServiceHooks, InstalledFakesAreCalledAndNullKeepsTheDefault) {
    AppServices app{};
    app.watchdog_disable = [] { g_calls.push_back("wd-off"); };
    app.watchdog_enable = [] { g_calls.push_back("wd-on"); };
    app.msleep = [](unsigned ms) { g_calls.push_back("sleep " + std::to_string(ms)); };
    app.GetPelx_MacSearch = [](const std::uint32_t* ip, std::uint8_t* mac) -> std::uint32_t {
        if (*ip != 0x0A010101u) return 0;
        std::memset(mac, 0xAB, 6);
        return 1;
    };
    install_app_services(app);

    watchdog_disable();
    msleep(1500);
    watchdog_enable();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"wd-off", "sleep 1500", "wd-on"}));

    std::uint8_t mac[6] = {};
    const std::uint32_t server = 0x0A010101u, other = 0x0A010102u;
    EXPECT_EQ(GetPelx_MacSearch(&server, mac), 1u);
    // Looks at the last of the six bytes, so a copy cut short would show.
    EXPECT_EQ(mac[5], 0xAB);
    EXPECT_EQ(GetPelx_MacSearch(&other, mac), 0u);

    install_app_services(AppServices{});
    g_calls.clear();
    watchdog_disable();
    msleep(0);
    EXPECT_TRUE(g_calls.empty()) << "defaults replaced the fakes";
    EXPECT_EQ(GetPelx_MacSearch(&server, mac), 0u) << "the link never sends to a MAC by default";
}

TEST(ConsoleServiceHooks, StatesDefaultToZeroUntilInstalled) {
    EXPECT_EQ(mnt_getInMaintenance(), 0);
    EXPECT_EQ(mnt_IsLogState(), 0);
    EXPECT_EQ(MNT_Initialize(nullptr), 0);

    ConsoleServices c{};
    c.mnt_IsLogState = [] { return 1; };
    c.BULS_Initialize = [] { return 7; };
    install_console_services(c);
    EXPECT_EQ(mnt_IsLogState(), 1);
    EXPECT_EQ(BULS_Initialize(), 7);
    // Left null in c, so it still answers 0 beside the two installed hooks.
    EXPECT_EQ(mnt_getInMaintenance(), 0);
    install_console_services(ConsoleServices{});
    EXPECT_EQ(mnt_IsLogState(), 0);
}

}  // namespace
