/*
 * Checks that traces reach the log only from a severity threshold upwards, while error lines go to
 * standard output. The fixture sets the threshold to 7 before and after each test, because the
 * severity table is global. Taking the capture empties it, so each expectation covers only what
 * was logged since the last one.
 */
#include "vapi/ut_log.h"

#include <gtest/gtest.h>

#include <string>

#include "sys/log_capture.h"

namespace {

class VapiLog : public ::testing::Test {
protected:
    void SetUp() override {
        UT_InitLog();
        UT_SetDebugLevel(0, 7);
        capture.take();
    }
    void TearDown() override {
        UT_SetDebugLevel(0, 7);
        UT_CloseLog();
    }
    test::LogCapture capture;
};

TEST_F(VapiLog, ThresholdsGateTracesOfEveryModuleTogether) {
    vapi::trace(vapi::kModTransport, 1, "one\r\n");
    vapi::trace(vapi::kModApp, 7, "seven\r\n");
    // A trace passes when its level is at least the threshold, so at 7 the level 1 text is
    // dropped.
    EXPECT_EQ(capture.take(), (std::vector<std::string>{"seven\r\n"}));
    UT_SetDebugLevel(3, 1);  // the module argument selects nothing
    for (int m = 0; m < vapi::kModuleCount; ++m) EXPECT_EQ(aucSeverity_g[m], 1);
    vapi::trace(vapi::kModTransport, 1, "one\r\n");
    EXPECT_EQ(capture.take().size(), 1u);
    UT_SetDebugLevel(0, 4);
    for (int level = 1; level <= 7; ++level) vapi::trace(vapi::kModUtil, level, "L%d", level);
    EXPECT_EQ(capture.take(), (std::vector<std::string>{"L4", "L5", "L6", "L7"}));
}

TEST_F(VapiLog, TextsOverOneHundredFiftyCharactersAreDroppedWhole) {
    const std::string t150(150, 'x');
    UT_VxLog(2, 7, "%s", t150.c_str());
    // The added mark makes 151 characters, and the text is then lost entirely instead of being cut
    // to 150.
    UT_VxLog(2, 7, "%s!", t150.c_str());
    EXPECT_EQ(capture.take(), (std::vector<std::string>{t150}));
    testing::internal::CaptureStdout();
    UT_ErrorLog(2, "%s", t150.c_str());
    UT_ErrorLog(2, "%s!", t150.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), t150);
}

TEST_F(VapiLog, ErrorLinesGoToStandardOutputAtAnyThreshold) {
    // 0xFF lies above the trace levels 1 to 7, yet the error line still appears.
    UT_SetDebugLevel(0, 0xFF);
    testing::internal::CaptureStdout();
    UT_ErrorLog(1, "GTL_Open: Device %d does not exist\r\n", 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GTL_Open: Device 4 does not exist\r\n");
    EXPECT_TRUE(capture.take().empty());
}

}  // namespace
