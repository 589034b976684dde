// The application object: the message boxes of AfxMessageBox and the
// per-user profile in the registry.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Afx.h"
#include "ComboBoxEx.h"
#include "DataExchange.h"
#include "Dialog.h"
#include "ImageList.h"
#include "SpinButtonCtrl.h"
#include "WinApp.h"
#include "TableRows.h"
#include "WinTestSupport.h"
#include "resource.h"

namespace {

// `given` is the type the test passes to AfxMessageBox, `shown` the type the application is
// expected to have recorded. They differ only in the rows where an MB_OK box comes without an
// icon.
struct BoxTypeRow {
    const char* name;
    UINT given;
    UINT shown;
};

class MessageBoxTypes : public testing::TestWithParam<BoxTypeRow> {};

TEST_P(MessageBoxTypes, ReachDoMessageBoxOfTheApplication)
{
    const BoxTypeRow& row = GetParam();
    MessageBoxAnswerer answerer;  // a box shown for real would be a failure, not a hang
    RecordingApp app;
    // No box type in the table has a Retry button, so IDRETRY can only come from the application's
    // answer and not from a real box.
    app.answer = IDRETRY;
    ASSERT_EQ(AfxGetApp(), &app);
    EXPECT_EQ(AfxMessageBox("Server not found.", row.given), IDRETRY);
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].text, "Server not found.");
    EXPECT_EQ(app.boxes[0].type, row.shown);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{});
}

// MB_OK is 0 and can't be tested as a flag: an OK box is one whose button bits are all clear. In
// the second row 0x40000 (MB_TOPMOST) is expected to become 0x40030, the icon bits being added and
// the other flag kept.
const BoxTypeRow boxTypeRows[] = {
    {"PlainOkGetsTheExclamationIcon", MB_OK, MB_OK | MB_ICONEXCLAMATION},
    {"OkWithOtherFlagsGetsTheExclamationIcon", MB_OK | MB_TOPMOST, MB_OK | MB_TOPMOST | MB_ICONEXCLAMATION},
    {"OkWithAnIconKeepsIt", MB_OK | MB_ICONINFORMATION, MB_OK | MB_ICONINFORMATION},
    {"OkCancelStaysWithoutIcon", MB_OKCANCEL, MB_OKCANCEL},
    {"YesNoQuestionStays", MB_YESNO | MB_ICONQUESTION, MB_YESNO | MB_ICONQUESTION},
};
INSTANTIATE_TEST_SUITE_P(App, MessageBoxTypes, testing::ValuesIn(boxTypeRows), RowName<BoxTypeRow>);

// One application object at a time: while it lives it is AfxGetApp; when
// it is gone, the next one takes its place, and without one the message
// box shows for real, captioned with the program's name.
TEST(Application, OneAtATimeAndWithoutOneTheBoxShows)
{
    // Holds only if no earlier test has left an application object alive.
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        RecordingApp first;
        EXPECT_EQ(AfxGetApp(), &first);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);
    {
        RecordingApp second;
        EXPECT_EQ(AfxGetApp(), &second);
        AfxMessageBox("to the second");
        EXPECT_EQ(second.boxes.size(), 1u);
    }
    EXPECT_EQ(AfxGetApp(), nullptr);

    // With no application left to record the call, the box appears for real. The answerer must
    // exist before the call, or the box would wait for a click.
    MessageBoxAnswerer answerer;
    EXPECT_EQ(AfxMessageBox("Shown for real."), IDOK);
    EXPECT_EQ(answerer.texts, std::vector<std::string>{"Shown for real."});
    EXPECT_EQ(answerer.captions, std::vector<std::string>{AfxGetAppName().Str()});
}

// The profile under a key of this test run alone, deleted afterwards.
class ProfileTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id separates runs that go on at the same time, the tick count runs that get
        // the same id one after the other.
        key = "MemotakFrameworkTest-" + std::to_string(::GetCurrentProcessId()) + "-" +
              std::to_string(::GetTickCount64());
        app.SetRegistryKey(key.c_str());
    }
    // Deletes the key with everything below it. The result is ignored, because a test that wrote
    // nothing has no key to delete.
    void TearDown() override { ::RegDeleteTreeA(HKEY_CURRENT_USER, ("Software\\" + key).c_str()); }

    std::string SectionPath(const char* section) const
    {
        // Tests that go to the registry directly, past CWinApp, use this path. It must match the
        // layout CWinApp writes: key, program name, section.
        return "Software\\" + key + "\\" + AfxGetAppName().Str() + "\\" + section;
    }

    std::string key;
    CWinApp app;
};

class ProfileValues : public ProfileTest, public testing::WithParamInterface<int> {};

TEST_P(ProfileValues, RoundTripAsADword)
{
    // Negative values travel as their bit pattern: -1 is read back as 4294967295. The default
    // 12345 is not among the parameters, so a failed read can't pass for a round trip.
    const int value = GetParam();
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", value));
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 12345), static_cast<UINT>(value));

    DWORD stored = 0;
    DWORD size = sizeof stored;
    ASSERT_EQ(::RegGetValueA(HKEY_CURRENT_USER, SectionPath("Connection").c_str(), "Port", RRF_RT_REG_DWORD, nullptr,
                             &stored, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(stored, static_cast<DWORD>(value));
}

INSTANTIATE_TEST_SUITE_P(App, ProfileValues, testing::Values(0, 1, 8080, 65535, -1, INT_MIN, INT_MAX),
                         [](const testing::TestParamInfo<int>& info) {
                             const int v = info.param;
                             // Test names can't contain a minus sign, so it is spelled out. The
                             // value is widened before it is negated because -INT_MIN doesn't fit
                             // an int; the name becomes Minus2147483648.
                             return (v < 0 ? "Minus" : "") + std::to_string(v < 0 ? -static_cast<long long>(v) : v);
                         });

TEST_F(ProfileTest, AWriteReplacesTheValueAndOtherEntriesKeepTheirs)
{
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", 5));
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Retries", 3));
    ASSERT_TRUE(app.WriteProfileInt("Connection", "Port", 6));
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 0), 6u);
    EXPECT_EQ(app.GetProfileInt("Connection", "Retries", 0), 3u);
    // Nothing was written to this section, so the Port of the other one must not show through.
    EXPECT_EQ(app.GetProfileInt("Window", "Port", 17), 17u);
}

TEST_F(ProfileTest, AMissingOrNonDwordValueGivesTheDefault)
{
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 4711), 4711u);
    const char text[] = "8080";
    // The text would read as a number, yet its type is REG_SZ, so the default is still expected.
    // The size of 5 bytes includes the terminating null.
    ASSERT_EQ(::RegSetKeyValueA(HKEY_CURRENT_USER, SectionPath("Connection").c_str(), "Port", REG_SZ, text,
                                sizeof text),
              ERROR_SUCCESS);
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 4711), 4711u);
}

TEST(Profile, WithoutARegistryKeyNothingIsStored)
{
    // SetRegistryKey is not called here, so the write must report failure and the read give its
    // default.
    CWinApp app;
    EXPECT_FALSE(app.WriteProfileInt("Connection", "Port", 5));
    EXPECT_EQ(app.GetProfileInt("Connection", "Port", 99), 99u);
}

}  // namespace
