// The default page variables and the RESET form variable of the board's callbacks, with the
// application's hooks replaced by fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "web/form_post.h"
#include "web/web_callbacks.h"
#include "web/web_fixture.h"
#include "web/web_hooks.h"

namespace {

std::string subst(const char* name) {
    SubstRecord r{};
    r.name = name;
    EXPECT_EQ(DefaultWebSubstCallback(&r), 1);
    return r.value;
}

std::vector<std::string> g_resets;

class WebCallbacks : public webtest::WebServerTest {
protected:
    void SetUp() override {
        WebServerTest::SetUp();
        g_resets.clear();
        WebBoardHooks h{};
        h.uptime = [](char* out) { std::strcpy(out, "3 days"); };
        h.prompt_version = [](int set, char* out) { std::snprintf(out, 200, "V%d-PPT", set); };
        h.language_type = [](int set, char* out) { std::snprintf(out, 200, "LANG%d", set); };
        h.software_revision = [](char* out) { std::strcpy(out, "REV 7"); };
        h.reset_gw = [](const char* cause) { g_resets.emplace_back(cause); };
        install_web_board_hooks(h);
    }
    void TearDown() override {
        install_web_board_hooks(WebBoardHooks{});
        WebServerTest::TearDown();
    }
};

TEST_F(WebCallbacks, DefaultPageVariables) {
    ConfigSetParam("IF0IPADDRESS", "192.0.2.9");
    ConfigSetParam("PELQIPADDRESS", "10.1.1.1");
    ConfigCommit();
    char name1[100] = "", name2[100] = "";
    ASSERT_EQ(ConfigGetParamName(1, name1, sizeof name1), kConfigOk);
    ASSERT_EQ(ConfigGetParamName(2, name2, sizeof name2), kConfigOk);
    char bn[] = "board_version", bv[100] = "";
    const std::string boot = getbootenv(bn, bv, -1) == 0 ? bv : "N/A";
    struct Case {
        const char* name;
        std::string want;
    };
    const Case cases[] = {
        {".PASSWORD", ""},
        {"CFGPARAMNAME1", name1},
        {"CFGPARAMNAME2", name2},
        {"CFGPARAMNAME0", ""},
        {"CFGPARAMNAME999", ""},
        {"SWREVISION", "REV 7"},
        {"BOOTVER", boot},
        {"PPT_VER0", "V0-PPT"},
        {"PPT_VER2", "V2-PPT"},
        {"PPT_VER3", ""},  // three sets only: an unknown name, looked up as a setting
        {"LANG_TYPE1", "LANG1"},
        {"SYSUPTIME", "3 days"},
        {"GWPORTTYPE", g_ascUtilName},
        {"IF0ENABLED", "Yes"},
        {"IF0CONNSTATUS", "Up"},
        {"MAC", ""},
        {"IF0IPADDRESS", "192.0.2.9"},
        {"NOSUCHKEY", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(subst(c.name), c.want);
    }
    set_password("pw");
    EXPECT_EQ(subst(".PASSWORD"), "Y");
}

TEST_F(WebCallbacks, ResetClearsTheUpgradeOrderAndRestartsTheBoard) {
    ConfigSetParam("UPGRADE", "YES");
    ConfigCommit();
    web::FormVars form;
    form.add("RESET", "1");
    DefaultWebPostCallback(nullptr, &form.vars);
    EXPECT_EQ(g_resets, std::vector<std::string>{"web reset"});
    char buf[20] = "";
    ASSERT_EQ(ConfigGetParam("UPGRADE", buf, sizeof buf), kConfigOk);
    EXPECT_STREQ(buf, "NO");
}

}  // namespace
