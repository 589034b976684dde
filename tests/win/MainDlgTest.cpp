// The main window: what it makes of the server's frames (notes, the error
// box, the read failure), the per-user pop-up switch, and Exit.
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Handles.h"
#include "Instance.h"
#include "MainDlg.h"
#include "ModalDriver.h"
#include "NoteDlg.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "WinTestSupport.h"
#include "WireText.h"

using testing_wire::FrameBody;

namespace {

class MainDlgTest : public testing::Test {
protected:
    void SetUp() override
    {
        app.SetRegistryKey("Tarvenix");
        displayKey = "Software\\Tarvenix\\" + AfxGetAppName().Str() + "\\Display";
        ::RegDeleteKeyA(HKEY_CURRENT_USER, displayKey.c_str());
    }
    void TearDown() override { ::RegDeleteKeyA(HKEY_CURRENT_USER, displayKey.c_str()); }

    void StorePopUp(DWORD value)
    {
        HKEY created = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, displayKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &created, nullptr),
                  ERROR_SUCCESS);
        const UniqueKey key(created);
        ::RegSetValueExA(key, "PopUp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    }

    // Runs the main window until its set-up is done, then ends it with Exit.
    INT_PTR RunAndExit()
    {
        ModalDriver driver({[&] {
            if (main.GetSafeHwnd() == nullptr) return false;
            main.PostMessage(WM_COMMAND, IDCANCEL);
            return true;
        }});
        return main.DoModal();
    }

    RecordingApp app;
    std::string displayKey;
    CSystemTray tray;
    CMainDlg main{Settings{}, tray};
};

TEST_F(MainDlgTest, AStoredPopUpOfZeroSwitchesTheHoverOffForTheRun)
{
    StorePopUp(0);
    EXPECT_EQ(RunAndExit(), IDCANCEL);
    EXPECT_EQ(tray.hoverTime, -1);
    EXPECT_EQ(main.RunningSettings().popupEnabled, 0);
    EXPECT_EQ(tray.targetWnd, &main.QuickBar());
}

TEST_F(MainDlgTest, AMissingPopUpLeavesTheHoverOn)
{
    EXPECT_EQ(RunAndExit(), IDCANCEL);
    EXPECT_NE(tray.hoverTime, -1);
    EXPECT_EQ(main.RunningSettings().popupEnabled, 1);
}

TEST_F(MainDlgTest, AnErrorFrameShowsItsTextWithTheStopSign)
{
    main.Connection().HandleFrame(FrameBody("[STX]No such user[LF]ERROR[ETX]"));
    ASSERT_EQ(app.boxes.size(), 1u);
    EXPECT_EQ(app.boxes[0].text, "No such user");
    EXPECT_EQ(app.boxes[0].type & MB_ICONMASK, static_cast<UINT>(MB_ICONHAND));
    EXPECT_EQ(app.boxes[0].type & MB_TYPEMASK, static_cast<UINT>(MB_OK));
}

TEST_F(MainDlgTest, AMessageOnScreenAlreadyMakesNoSecondNote)
{
    const std::string frame = FrameBody("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]Hello[ETX]");
    main.Connection().HandleFrame(frame);
    main.Connection().HandleFrame(FrameBody("[STX]MESSAGE[LF]2002-05-17 10:20:30[LF]mjones[LF]42[LF]changed[ETX]"));
    ASSERT_EQ(main.Notes().GetCount(), 1);
    CNoteDlg& note = *main.Notes().begin();
    EXPECT_EQ(note.text.Str(), "Hello");
    note.ShowWindow(SW_HIDE);  // hidden notes count as on screen
    main.Connection().HandleFrame(frame);
    EXPECT_EQ(main.Notes().GetCount(), 1);

    main.Notes().RemoveNote(&note);
    main.Connection().HandleFrame(frame);
    EXPECT_EQ(main.Notes().GetCount(), 1);
}

}  // namespace
