// The board's own pages as provisioned into /home/http: what the server and the forms rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/provision.h"
#include "platform/temp_board_root.h"
#include "web/generated_pages.h"

namespace {

namespace fs = std::filesystem;

TEST(BoardPages, ProvisionCopiesThemAndKeepsEditedOnes) {
    testing_support::TempBoardRoot root;
    for (const char* page : {"index.htm", "password.htm", "upsuccess.htm", "upsuccess_no_reset.htm", "log.htm",
                             "style.css", "settings.htm", "newpw.htm", "upload.htm", "greeting.htm"})
        EXPECT_TRUE(fs::exists(root.dir() / "home/http" / page)) << page;
    root.write_file("home/http/index.htm", "mine");
    std::string error;
    ASSERT_TRUE(platform::provision_root(&error)) << error;
    EXPECT_EQ(root.read_file("home/http/index.htm"), "mine");
}

TEST(BoardPages, FormsAndMarksFollowTheServersRules) {
    const fs::path dir = fs::path(VMBOARD_SOURCE_DIR) / "data/http";
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename();
        SCOPED_TRACE(name);
        testing_support::TempBoardRoot root;
        const std::string text = root.read_file("home/http/" + name);
        if (name.ends_with(".css")) continue;
        // Every "$$" opens or closes a variable name; nothing ends in a lone "$".
        const std::string without_vars = std::regex_replace(text, std::regex(R"(\$\$[A-Za-z0-9_.]+\$\$)"), "");
        EXPECT_EQ(without_vars.find('$'), std::string::npos);
        EXPECT_NE(text.find("<link rel=icon href=\"data:,\">"), std::string::npos);
        EXPECT_EQ(text.find("method=get"), std::string::npos);
        // The variables the callback returns at come first in their form.
        for (const char* first : {"NEWPASSWORD", "LOGVIEW"}) {
            const std::size_t at = text.find(std::string("name=") + first);
            if (at == std::string::npos) continue;
            const std::size_t form = text.rfind("<form", at);
            EXPECT_EQ(text.find("name=", form), at) << first;
        }
        // An upload's number comes before its file.
        for (std::size_t at = text.find("VSFPT_UPLOAD"); at != std::string::npos; at = text.find("VSFPT_UPLOAD", at + 1))
            EXPECT_LT(at, text.find("type=file", at));
    }
}

TEST(BoardPages, LogTemplateFitsAndFormats) {
    testing_support::TempBoardRoot root;
    ASSERT_EQ(_HttpLoadFile("log.htm"), 1);
    std::string out;
    EXPECT_TRUE(format_log_template(HttpTempFileBuf, 3, "checked", "", "", &out));
}

}  // namespace
