// The default page variables and the RESET form variable of the board's callbacks, with the
// application's hooks replaced by fakes.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "sys/app_services.h"
#include "sys/boot_env.h"
#include "sys/config_store.h"
#include "web/form_post.h"
#include "web/web_callbacks.h"
#include "web/web_fixture.h"
#include "vsf/prompt_sets.h"
#include "web/web_hooks.h"

namespace {

// Fills in only the name and returns the value the callback wrote, copied to a string because the
// record ends here. A result of 1 is expected for unknown names too, which give an empty value.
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
        set_web_restart_stand_in([](const char* cause) { g_resets.emplace_back(cause); });
        nation2_ = g_ppt_id2.load();
    }
    void TearDown() override {
        set_web_restart_stand_in(nullptr);
        g_ppt_id2 = nation2_;
        {
            std::lock_guard hold(g_sysupstring_lock);
            sysupstring[0] = '\0';
        }
        WebServerTest::TearDown();
    }
    std::uint8_t nation2_ = 0;
};

TEST_F(WebCallbacks, DefaultPageVariables) {
    ConfigSetParam("IF0IPADDRESS", "192.0.2.9");
    ConfigSetParam("PELQIPADDRESS", "10.1.1.1");
    ConfigCommit();
    root_.write_file("mnt/nand1/msg/1/prompt.ver", "ENG01_0102");
    g_ppt_id2 = 1;
    {
        // The block frees the lock before the lookups start, so one that takes it cannot block on
        // this thread.
        std::lock_guard hold(g_sysupstring_lock);
        std::snprintf(sysupstring, sizeof sysupstring, "%s", "09:30:00, MAR 3(THU) 2011");
    }
    char name1[100] = "", name2[100] = "";
    // The names are read from the store, so the table does not depend on which settings come
    // first. Numbers start at 1: 0 and 999 are expected to give empty text.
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
        {"BOOTVER", boot},
        {"PPT_VER0", "ENG01-0102"},  // the sixth character of the file's text is shown as '-'
        {"PPT_VER2", "NO PROMPT"},
        {"PPT_VER3", ""},  // three sets only: an unknown name, looked up as a setting
        {"LANG_TYPE1", "English(US)"},
        {"LANG_TYPE2", "N/A"},
        {"SYSUPTIME", "09:30:00, MAR 3(THU) 2011"},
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
    // The program's own version and build time.
    EXPECT_TRUE(subst("SWREVISION").starts_with("1.0Fd - ")) << subst("SWREVISION");
    // Set only now, as the table expects .PASSWORD to be empty without a password. "Y" tells the
    // page that there is one and does not reveal it.
    set_password("pw");
    EXPECT_EQ(subst(".PASSWORD"), "Y");
}

TEST_F(WebCallbacks, ResetClearsTheUpgradeOrderAndRestartsTheBoard) {
    ConfigSetParam("UPGRADE", "YES");
    ConfigCommit();
    web::FormVars form;
    form.add("RESET", "1");
    DefaultWebPostCallback(nullptr, &form.vars);
    // Comparing the whole vector also proves that the restart was asked for just once. The upgrade
    // order is then read back as NO, so it does not stay set across the restart.
    EXPECT_EQ(g_resets, std::vector<std::string>{"web reset"});
    char buf[20] = "";
    ASSERT_EQ(ConfigGetParam("UPGRADE", buf, sizeof buf), kConfigOk);
    EXPECT_STREQ(buf, "NO");
}

}  // namespace
