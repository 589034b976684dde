// The configuration dialog: the forms in which OK stores the server's name
// and port, what Cancel, Esc and the close box leave alone, the checks on
// the fields, the port's arrows, what the user is told when the settings
// cannot be stored, and the per-user pop-up switch.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <commctrl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfigDlg.h"
#include "Handles.h"
#include "Afx.h"
#include "ModalDriver.h"
#include "NoteList.h"
#include "QuickBarDlg.h"
#include "ServerSocket.h"
#include "Settings.h"
#include "SystemTray.h"
#include "WinApp.h"
#include "TableRows.h"
#include "WinTestSupport.h"

namespace {

// The 32-bit view, where the program and its installer keep the settings.
constexpr REGSAM view32 = KEY_WOW64_32KEY;

// Tests compare type and exact bytes, so REG_DWORD 4242 differs from the same four bytes under
// REG_NONE, and a name ending in NUL differs from one without. A value that could not be read is
// an empty optional, not a default RegValue.
struct RegValue {
    DWORD type = REG_NONE;
    std::string bytes;
    friend bool operator==(const RegValue&, const RegValue&) = default;
    // gtest prints failed comparisons through this. Going through unsigned char keeps a byte such
    // as 0xff as "ff" instead of a sign-extended number, and std::dec after each byte leaves the
    // stream decimal. Dword(258) prints as "type 4, 4 bytes: 2 1 0 0".
    friend std::ostream& operator<<(std::ostream& out, const RegValue& v)
    {
        out << "type " << v.type << ", " << v.bytes.size() << " bytes:";
        for (const unsigned char c : v.bytes) out << ' ' << std::hex << static_cast<int>(c) << std::dec;
        return out;
    }
};

// Copies the value as it lies in memory, low byte first on Windows: 4242 is 0x1092 and becomes 92
// 10 00 00. The type is a parameter because the tests expect the dialog to write the port's four
// bytes as REG_NONE.
RegValue Dword(DWORD value, DWORD type = REG_DWORD)
{
    return {type, std::string(reinterpret_cast<const char*>(&value), sizeof value)};
}

// Adds no terminating NUL. A caller that wants one stored must have it inside the string, as
// installedName does.
RegValue Text(const std::string& text)
{
    return {REG_SZ, text};
}

// Any failure to open counts as absent, not just a missing key.
bool SettingsKeyExists()
{
    HKEY opened = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_READ | view32, &opened) != ERROR_SUCCESS) return false;
    ::RegCloseKey(opened);
    return true;
}

// A value of the settings key as stored: its type and exactly its bytes.
std::optional<RegValue> StoredSetting(const char* name)
{
    // A missing key and a missing value both give nullopt; a value that exists with no data gives
    // an engaged result with empty bytes.
    HKEY opened = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_READ | view32, &opened) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Holds the key from here on, which is why the early returns below make no RegCloseKey call.
    const UniqueKey key(opened);
    RegValue value;
    DWORD size = 0;
    // With no buffer the call only reports the type and the size in bytes, which the second call
    // then needs to receive the data.
    if (::RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    value.bytes.resize(size);
    if (::RegQueryValueExA(key, name, nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Follows the length the second call reports, so the bytes end exactly where the stored data
    // does.
    value.bytes.resize(size);
    return value;
}

// The result is ignored, so calling this with no key present is fine. RegDeleteKeyA refuses a key
// that has subkeys, so the fixture relies on the settings key having none.
void DeleteSettingsKey()
{
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, settingsKey);  // a 32-bit program deletes in its own view
}

// An empty optional leaves that value out, which lets TearDown rebuild a key that had only one of
// the two or neither. The function returns void because gtest's ASSERT macros need that.
void CreateSettingsKey(const std::optional<RegValue>& name, const std::optional<RegValue>& port)
{
    HKEY created = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, 0, KEY_ALL_ACCESS | view32, nullptr,
                                &created, nullptr),
              ERROR_SUCCESS);
    const UniqueKey key(created);
    // A failing ASSERT leaves only this lambda, so the port is still tried when the name could not
    // be written.
    const auto store = [&](const char* valueName, const std::optional<RegValue>& value) {
        if (!value) return;
        ASSERT_EQ(::RegSetValueExA(key, valueName, 0, value->type, reinterpret_cast<const BYTE*>(value->bytes.data()),
                                   static_cast<DWORD>(value->bytes.size())),
                  ERROR_SUCCESS);
    };
    store("ServerName", name);
    store("PortNumber", port);
}

// Every message box shown while it lives: caption, text, and whether it
// carries the stop sign; each is answered with OK.
class BoxRecorder {
public:
    struct Box {
        std::string caption;
        std::string text;
        bool stopIcon = false;
    };
    std::vector<Box> boxes;

    std::vector<std::string> Texts() const
    {
        std::vector<std::string> texts;
        for (const Box& box : boxes) texts.push_back(box.text);
        return texts;
    }

private:
    // "#32770" is the window class of dialogs and message boxes alike, hence the filter inside.
    // The watcher is declared after boxes, so it is built later and destroyed earlier than the
    // vector its callback fills.
    ModalWatcher watcher_{"#32770", [this](HWND box) {
                              if (!IsMessageBox(box)) return;  // one of our dialogs
                              // With a null instance this is the shared system icon: its handle
                              // can be compared with the one the box shows, and it must not be
                              // destroyed.
                              const HICON stop = ::LoadIconA(nullptr, IDI_HAND);
                              bool stopIcon = false;
                              for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
                                   child = ::GetWindow(child, GW_HWNDNEXT)) {
                                  if (::SendMessageA(child, STM_GETICON, 0, 0) == reinterpret_cast<LRESULT>(stop)) {
                                      stopIcon = true;
                                  }
                              }
                              // The text is read while the box still exists. The answer is posted,
                              // so the box's own message loop handles it after this callback has
                              // returned.
                              boxes.push_back({GetWindowTextOf(box).Str(), MessageBoxText(box), stopIcon});
                              ::PostMessageA(box, WM_COMMAND, IDOK, 0);
                          }};
};

// The window handle exists before the dialog is shown, so visibility is asked for as well.
bool IsOpen(const CDialog& dialog)
{
    return dialog.GetSafeHwnd() != nullptr && ::IsWindowVisible(dialog.GetSafeHwnd());
}

std::string ItemText(const CDialog& dialog, int id)
{
    return GetWindowTextOf(dialog.GetDlgItem(id)).Str();
}

bool Ticked(const CDialog& dialog)
{
    return ::SendMessageA(dialog.GetDlgItem(IDC_CONFIG_POPUP), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// BM_SETCHECK changes the mark without a click notification, and works on a disabled box too,
// which PolicySet relies on. The dialog therefore has to read the box itself when OK comes.
void SetTicked(const CDialog& dialog, bool ticked)
{
    ::SendMessageA(dialog.GetDlgItem(IDC_CONFIG_POPUP), BM_SETCHECK, ticked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The key is posted so that it passes through the modal loop, where dialog keys such as Esc are
// handled; sent straight to the control, it would skip that. The release carries the flags of a
// key that was down before.
void PressKey(HWND target, UINT key)
{
    ::SetFocus(target);
    ::PostMessageA(target, WM_KEYDOWN, key, 1);
    ::PostMessageA(target, WM_KEYUP, key, 0xC0000001);
}

// The length 14 takes the 13 characters and the literal's NUL, which a string built from the
// literal alone would lose.
const RegValue installedName = Text(std::string("start.example", 14));  // the installer stores the NUL too
// Stored as REG_DWORD, unlike the REG_NONE that OK writes, so even a rewrite of the same number
// can be told from the installed value.
const RegValue installedPort = Dword(4242);

// Works on the real registry: each test starts from the installed name and port, and the previous
// ones are put back afterwards. The process must be allowed to write under HKEY_LOCAL_MACHINE, and
// two of these tests must not run at the same time on one machine.
class ConfigDlgTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Read before the key is deleted below. Whether the key existed is kept apart from the
        // values, because a key can exist with neither of them.
        savedName_ = StoredSetting("ServerName");
        savedPort_ = StoredSetting("PortNumber");
        savedKey_ = SettingsKeyExists();
        // Deleting first also removes values that CreateSettingsKey does not write, such as an
        // "Encryption" left by an earlier run.
        DeleteSettingsKey();
        CreateSettingsKey(installedName, installedPort);
        app.emplace();
        app->SetRegistryKey("Tarvenix");
        // The place where the profile keeps section "Display". It is cleared before and after each
        // test, so StoredPopUp finds nothing until a dialog has stored the switch.
        profileKey = "Software\\Tarvenix\\" + AfxGetAppName().Str() + "\\Display";
        ::RegDeleteKeyA(HKEY_CURRENT_USER, profileKey.c_str());
    }
    void TearDown() override
    {
        // Drops what the test wrote before the saved values return; where no key existed before,
        // none is left behind.
        DeleteSettingsKey();
        if (savedKey_) CreateSettingsKey(savedName_, savedPort_);
        ::RegDeleteKeyA(HKEY_CURRENT_USER, profileKey.c_str());
    }

    // The per-user pop-up switch as stored, or nothing.
    std::optional<RegValue> StoredPopUp() const
    {
        HKEY opened = nullptr;
        if (::RegOpenKeyExA(HKEY_CURRENT_USER, profileKey.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        const UniqueKey key(opened);
        RegValue value;
        // Sixteen bytes are ample for the four of a DWORD. A longer value would make the query
        // fail and be reported as nothing stored.
        value.bytes.resize(16);
        DWORD size = 16;
        if (::RegQueryValueExA(key, "PopUp", nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()),
                               &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        value.bytes.resize(size);
        return value;
    }

    // Runs the dialog modally; the steps start once it is open.
    INT_PTR Run(CConfigDlg& dialog, std::vector<ModalDriver::Step> steps)
    {
        // A step returns true when it is done and false to be tried again, so this one holds back
        // the caller's steps until the dialog's fields can be read and changed.
        steps.insert(steps.begin(), [&] { return IsOpen(dialog); });
        // The driver must exist before DoModal, which does not return until the dialog has closed.
        // For the same reason the caller's last step has to do something that closes it.
        ModalDriver driver(std::move(steps));
        const INT_PTR result = dialog.DoModal();
        // Catches a dialog that closed before all the steps had run, which the result code alone
        // might not show.
        EXPECT_TRUE(driver.Done()) << "stopped at step " << driver.StepsDone();
        return result;
    }

    // The user types another server and port and chooses OK.
    INT_PTR OkWithNewServer(CConfigDlg& dialog)
    {
        return Run(dialog, {[&] {
                       ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, "new.example");
                       ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_PORT, "5000");
                       // Posted rather than sent: OK brings up a message box, and a sent command
                       // would run that box's loop inside this step.
                       dialog.PostMessage(WM_COMMAND, IDOK);
                       return true;
                   }});
    }

    // One box told the user that nothing was stored, and why.
    void ExpectNotStoredBecause(long error)
    {
        ASSERT_EQ(boxes.boxes.size(), 1u);
        // Only the beginning of the box's text is compared, since rfind with position 0 can match
        // nowhere else. Text after the reason is allowed.
        const std::string told = "The server name and port were not stored: " + DescribeError(error).Str();
        EXPECT_EQ(boxes.boxes[0].text.rfind(told, 0), 0u) << boxes.boxes[0].text;
    }

    // The comparison is by type and bytes, so this also fails when the same settings were written
    // again: OK would store the port as REG_NONE and the name without its NUL.
    void ExpectInstalledSettingsKept()
    {
        EXPECT_EQ(StoredSetting("ServerName"), installedName);
        EXPECT_EQ(StoredSetting("PortNumber"), installedPort);
    }

    // What the program read at start-up: the server and port that SetUp installs, with the pop-up
    // switch on. Tests change fields here before they build the dialog from it.
    Settings startup{CString("start.example"), 4242, 1, 0, CString()};
    // Optional so that a test can destroy it and build another, as PopUpSwitch does to imitate a
    // new start.
    std::optional<CWinApp> app;
    std::string profileKey;
    // Present in every test, including those that expect no box: an unexpected one is answered and
    // recorded instead of waiting for a user.
    BoxRecorder boxes;

private:
    std::optional<RegValue> savedName_;
    std::optional<RegValue> savedPort_;
    bool savedKey_ = false;
};

TEST_F(ConfigDlgTest, OpensWithTheSettingsAndThePortsRange)
{
    startup.popupEnabled = 0;
    CConfigDlg dialog(startup);
    std::string caption, server, port;
    // The starting values here are the opposite of what is expected, so a step that never ran
    // cannot pass the checks below.
    bool ticked = true;
    int lower = 0, upper = 0;
    const INT_PTR result = Run(dialog, {[&] {
                                   caption = dialog.GetWindowText().Str();
                                   server = ItemText(dialog, IDC_CONFIG_SERVER);
                                   port = ItemText(dialog, IDC_CONFIG_PORT);
                                   ticked = Ticked(dialog);
                                   // Read through the 32-bit range, because the 16-bit messages of
                                   // an up-down control reach only to 32767 and could not carry
                                   // 65535.
                                   dialog.PortSpin().GetRange32(lower, upper);
                                   dialog.PostMessage(WM_COMMAND, IDCANCEL);
                                   return true;
                               }});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(caption, "Configuration");
    EXPECT_EQ(server, "start.example");
    EXPECT_EQ(port, "4242");
    EXPECT_FALSE(ticked);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 65535);
}

// What the user types, and what OK leaves under the settings key.
struct StoreCase {
    const char* name;
    std::optional<std::string> server;  // none: left as shown
    std::optional<std::string> port;    // none: left as shown
    // Given without a terminating NUL, as one test strips it from the stored bytes and the other
    // compares them exactly.
    RegValue storedName;
    RegValue storedPort;
    // The case's name in test listings, not its bytes.
};

class StoredForms : public ConfigDlgTest, public testing::WithParamInterface<StoreCase> {
protected:
    // Runs the dialog, makes the case's changes and presses OK.
    void PressOk()
    {
        const StoreCase& c = GetParam();
        CConfigDlg dialog(startup);
        const INT_PTR result = Run(dialog, {[&] {
                                       // An absent optional and an empty string differ: the first
                                       // leaves the field as the dialog filled it, the second
                                       // clears it, as in EmptyName.
                                       if (c.server) ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, c.server->c_str());
                                       if (c.port) ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_PORT, c.port->c_str());
                                       dialog.PostMessage(WM_COMMAND, IDOK);
                                       return true;
                                   }});
        EXPECT_EQ(result, IDOK);
    }
};

// The name as text: its type and its characters up to a terminating NUL.
std::optional<RegValue> WithoutTrailingNul(std::optional<RegValue> value)
{
    // Takes off one NUL at most and passes an absent value through. The first test below thus
    // accepts either form of the name, and OkStoresTheNameWithoutItsNul alone insists on the
    // shorter one.
    if (value && !value->bytes.empty() && value->bytes.back() == '\0') value->bytes.pop_back();
    return value;
}

TEST_P(StoredForms, OkStoresTheNameAsTextAndThePortAsFourBytesOfTypeNone)
{
    PressOk();
    EXPECT_EQ(WithoutTrailingNul(StoredSetting("ServerName")), GetParam().storedName);
    EXPECT_EQ(StoredSetting("PortNumber"), GetParam().storedPort);
    // The restart notice comes once for every case, WithoutChange included, so OK does not depend
    // on a field having been edited.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Restart to take affect");
    EXPECT_EQ(boxes.boxes[0].caption, "Change Configuration");
    EXPECT_TRUE(boxes.boxes[0].stopIcon);
}

// As the installer stores it: a name of n characters takes n bytes, no NUL.
TEST_P(StoredForms, OkStoresTheNameWithoutItsNul)
{
    PressOk();
    EXPECT_EQ(StoredSetting("ServerName"), GetParam().storedName);
}

// Port 258 is 0x0102, stored low byte first as 02 01 00 00; 65535 gives ff ff 00 00. The explicit
// length 4 is needed because a string built from the bare literal would end at the first zero
// byte. " 1 " shows that blanks around the digits are accepted, and 255 characters is the longest
// name that passes, one below the rejected case further down.
INSTANTIATE_TEST_SUITE_P(
    Ok, StoredForms,
    testing::Values(
        // Both values are written again, in the program's own forms.
        StoreCase{"WithoutChange", std::nullopt, std::nullopt, Text("start.example"), Dword(4242, REG_NONE)},
        StoreCase{"NineCharactersAndPort258", "memo-host", "258", Text("memo-host"),
                  {REG_NONE, std::string("\x02\x01\x00\x00", 4)}},
        StoreCase{"EmptyName", "", "65535", Text(""), {REG_NONE, std::string("\xff\xff\x00\x00", 4)}},
        StoreCase{"LowestPortWithBlanks", "h", " 1 ", Text("h"), Dword(1, REG_NONE)},
        StoreCase{"LongestName", std::string(255, 'n'), "80", Text(std::string(255, 'n')),
                  Dword(80, REG_NONE)}),
    RowName<StoreCase>);

// Ways of leaving the dialog without OK, after changing every field.
enum class Dismissal { CancelButton, Escape, CloseBox };

class Dismissals : public ConfigDlgTest, public testing::WithParamInterface<Dismissal> {};

TEST_P(Dismissals, StoreNothingAndKeepThePopUpSwitch)
{
    CConfigDlg dialog(startup);
    const INT_PTR result = Run(dialog, {[&] {
                                   ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, "other.example");
                                   ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_PORT, "9999");
                                   SetTicked(dialog, false);
                                   // The button is clicked, Esc arrives as a key press in the
                                   // field being edited, and SC_CLOSE is the command that the
                                   // title bar's close box sends. All three must end the dialog
                                   // with IDCANCEL.
                                   switch (GetParam()) {
                                   case Dismissal::CancelButton:
                                       ::SendMessageA(dialog.GetDlgItem(IDCANCEL), BM_CLICK, 0, 0);
                                       break;
                                   case Dismissal::Escape:
                                       PressKey(dialog.GetDlgItem(IDC_CONFIG_SERVER), VK_ESCAPE);
                                       break;
                                   case Dismissal::CloseBox:
                                       dialog.PostMessage(WM_SYSCOMMAND, SC_CLOSE);
                                       break;
                                   }
                                   return true;
                               }});
    EXPECT_EQ(result, IDCANCEL);
    ExpectInstalledSettingsKept();
    // The box was unticked before leaving, so this holds only if the dialog copies the box into
    // its member on OK and not earlier.
    EXPECT_EQ(dialog.popupEnabled, 1);
    EXPECT_EQ(StoredPopUp(), std::nullopt);
    EXPECT_TRUE(boxes.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Without, Dismissals,
                         testing::Values(Dismissal::CancelButton, Dismissal::Escape, Dismissal::CloseBox),
                         [](const testing::TestParamInfo<Dismissal>& info) {
                             switch (info.param) {
                             case Dismissal::CancelButton: return "CancelButton";
                             case Dismissal::Escape: return "Escape";
                             case Dismissal::CloseBox: return "CloseBox";
                             }
                             // None of the listed values gets here; it gives every path a result.
                             // gtest needs a non-empty name for each case, so a new Dismissal
                             // needs its own line above.
                             return "";
                         });

struct RejectCase {
    const char* name;
    std::string server;
    const char* port;
    std::string message;
    // The case's name in test listings, not its bytes.
};

class RejectedFields : public ConfigDlgTest, public testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedFields, TellTheUserAndKeepTheDialogOpenStoringNothing)
{
    const RejectCase& c = GetParam();
    CConfigDlg dialog(startup);
    bool openAfterMessage = false;
    const INT_PTR result = Run(dialog, {[&] {
                                            ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, c.server.c_str());
                                            ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_PORT, c.port);
                                            SetTicked(dialog, false);
                                            dialog.PostMessage(WM_COMMAND, IDOK);
                                            return true;
                                        },
                                        [&] {
                                            // Waits until a box has been recorded and is gone from
                                            // the screen; before that the dialog would be looked
                                            // at while its message was still up.
                                            if (boxes.boxes.empty() || FindMessageBox() != nullptr) return false;
                                            openAfterMessage = IsOpen(dialog);
                                            dialog.PostMessage(WM_COMMAND, IDCANCEL);
                                            return true;
                                        }});
    // The OK was refused and the later Cancel closed the dialog; IDOK here would mean the bad
    // input had been accepted.
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(openAfterMessage);
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{c.message});
    ExpectInstalledSettingsKept();
    EXPECT_EQ(StoredPopUp(), std::nullopt);
}

// Shown when the field holds no number, as with an empty field or "12ab". The values 0 and 70000
// are numbers and get the range message instead.
const std::string notANumber = ddxUnsignedFailureText;
const std::string outOfRange = "Please enter a number from 1 to 65535.";

// 70000 must be checked before it is narrowed: cut to 16 bits it would become 4464, a valid port.
// The name of 256 characters is one over the limit.
INSTANTIATE_TEST_SUITE_P(
    Ok, RejectedFields,
    testing::Values(RejectCase{"EmptyPort", "h", "", notANumber}, RejectCase{"PortZero", "h", "0", outOfRange},
                    RejectCase{"Port70000", "h", "70000", outOfRange},
                    RejectCase{"PortWithLetters", "h", "12ab", notANumber},
                    RejectCase{"NameOf256Characters", std::string(256, 'n'), "80",
                               "Please enter no more than 255 characters."}),
    RowName<RejectCase>);

// The port's up-down control: by the arrow keys in the field and by a click
// on either half of its button.
enum class Arrow { KeyUp, KeyDown, ClickUp, ClickDown };

struct SpinCase {
    const char* name;
    unsigned long start;
    Arrow arrow;
    // Kept as text, so that "1,000" in the field would not pass for "1000".
    const char* shown;
    // The case's name in test listings, not its bytes.
};

class PortArrows : public ConfigDlgTest, public testing::WithParamInterface<SpinCase> {};

TEST_P(PortArrows, StepByOneUpwardsWithinTheTcpRange)
{
    const SpinCase& c = GetParam();
    startup.port = c.start;
    CConfigDlg dialog(startup);
    std::string shown;
    const INT_PTR result = Run(dialog, {[&] {
                                            const HWND edit = dialog.GetDlgItem(IDC_CONFIG_PORT);
                                            const HWND spin = dialog.PortSpin().GetSafeHwnd();
                                            RECT button;
                                            ::GetClientRect(spin, &button);
                                            // A quarter and three quarters of the way down, each
                                            // point lies in the middle of its half: with a button
                                            // 20 pixels high, at 5 and 15.
                                            const LPARAM upper = MAKELPARAM(button.right / 2, button.bottom / 4);
                                            const LPARAM lower = MAKELPARAM(button.right / 2, button.bottom * 3 / 4);
                                            switch (c.arrow) {
                                            case Arrow::KeyUp: PressKey(edit, VK_UP); break;
                                            case Arrow::KeyDown: PressKey(edit, VK_DOWN); break;
                                            case Arrow::ClickUp:
                                            case Arrow::ClickDown: {
                                                // Press and release are sent straight after each
                                                // other, so the control's repeat while the button is
                                                // held adds no second step.
                                                const LPARAM at = c.arrow == Arrow::ClickUp ? upper : lower;
                                                ::SendMessageA(spin, WM_LBUTTONDOWN, MK_LBUTTON, at);
                                                ::SendMessageA(spin, WM_LBUTTONUP, 0, at);
                                                break;
                                            }
                                            }
                                            return true;
                                        },
                                        [&] {
                                            // Key presses arrive through the loop; clicks are done already.
                                            shown = ItemText(dialog, IDC_CONFIG_PORT);
                                            // Tries again while the field still shows the starting
                                            // port, unless the case expects just that, as
                                            // UpStopsAt65535 does, and there is no change to wait
                                            // for. Any other text ends the wait and is judged
                                            // below.
                                            if (shown == std::to_string(c.start) && shown != c.shown) return false;
                                            dialog.PostMessage(WM_COMMAND, IDOK);
                                            return true;
                                        }});
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(shown, c.shown);
    // The number shown must also be the one OK stores: 4243 in the field has to give the bytes of
    // 4243 in the registry.
    const unsigned long expected = std::stoul(c.shown);
    EXPECT_EQ(StoredSetting("PortNumber"), Dword(static_cast<DWORD>(expected), REG_NONE));
}

// At the ends of the range the number stays put instead of wrapping round. 999 to 1000 is the
// first step at which an up-down control without UDS_NOTHOUSANDS would write a separator into the
// field.
INSTANTIATE_TEST_SUITE_P(
    Spin, PortArrows,
    testing::Values(SpinCase{"UpKeyAddsOne", 4242, Arrow::KeyUp, "4243"},
                    SpinCase{"DownKeyTakesOne", 4242, Arrow::KeyDown, "4241"},
                    SpinCase{"UpArrowAddsOne", 4242, Arrow::ClickUp, "4243"},
                    SpinCase{"DownArrowTakesOne", 4242, Arrow::ClickDown, "4241"},
                    SpinCase{"UpStopsAt65535", 65535, Arrow::KeyUp, "65535"},
                    SpinCase{"DownStopsAt1", 1, Arrow::KeyDown, "1"},
                    SpinCase{"NoThousandsSeparator", 999, Arrow::KeyUp, "1000"}),
    RowName<SpinCase>);

// The settings cannot be stored: the user is told so and why, instead of
// the restart notice; nothing is stored, nothing created.
TEST_F(ConfigDlgTest, MissingSettingsKeyIsReportedAndNotCreated)
{
    DeleteSettingsKey();
    CConfigDlg dialog(startup);
    const INT_PTR result = OkWithNewServer(dialog);
    // Failing to store does not keep the dialog open; it still ends as OK, and the box is what
    // tells the user.
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(SettingsKeyExists());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    const std::string reason = DescribeError(ERROR_FILE_NOT_FOUND).Str();
    // With an empty reason the comparison below would accept a box that gives no cause at all.
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(boxes.boxes[0].text.rfind("The server name and port were not stored: " + reason, 0), 0u)
        << boxes.boxes[0].text;
    EXPECT_EQ(boxes.boxes[0].caption, "Change Configuration");
    EXPECT_EQ(boxes.boxes[0].text.find("Restart"), std::string::npos);
}

// A key the user may read but not change, as a standard user's view of
// HKEY_LOCAL_MACHINE: an ACE denying everyone the setting of values.
TEST_F(ConfigDlgTest, UnwritableSettingsKeyIsReportedAndLeftAsItWas)
{
    {
        // Asks only for the rights needed to replace the key's access list. The inner scope closes
        // this handle before the dialog opens the key for itself.
        HKEY opened = nullptr;
        ASSERT_EQ(::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, READ_CONTROL | WRITE_DAC | view32, &opened),
                  ERROR_SUCCESS);
        const UniqueKey key(opened);
        // The denial covers setting values and creating subkeys only. Reading stays possible, so
        // StoredSetting can check the values, and so does deleting, which TearDown needs.
        // SetEntriesInAclA puts denying entries ahead of granting ones, so the full grant does not
        // override the denial.
        EXPLICIT_ACCESS_A rules[2] = {};
        // An array because the function takes a non-const pointer. The rules keep that pointer, so
        // it must live until SetEntriesInAclA has run.
        char everyone[] = "EVERYONE";
        ::BuildExplicitAccessWithNameA(&rules[0], everyone, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, DENY_ACCESS,
                                       NO_INHERITANCE);
        ::BuildExplicitAccessWithNameA(&rules[1], everyone, KEY_ALL_ACCESS, GRANT_ACCESS, NO_INHERITANCE);
        PACL acl = nullptr;
        ASSERT_EQ(::SetEntriesInAclA(2, rules, nullptr, &acl), ERROR_SUCCESS);
        // The descriptor only points at the list, so the list may be freed only after
        // RegSetKeySecurity has used it.
        SECURITY_DESCRIPTOR descriptor;
        ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
        // The result is kept and asserted after LocalFree, because a failing ASSERT returns at
        // once and would leak the list.
        const LONG set = ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor);
        ::LocalFree(acl);
        ASSERT_EQ(set, ERROR_SUCCESS);
    }
    // Does the registry enforce it?
    HKEY probe = nullptr;
    // KEY_WRITE includes KEY_SET_VALUE, so where the denial is enforced the open itself fails and
    // the installed port stays untouched.
    const LONG opened = ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, KEY_WRITE | view32, &probe);
    if (opened == ERROR_SUCCESS) {
        const DWORD port = 1;
        const LONG written =
            ::RegSetValueExA(probe, "PortNumber", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
        ::RegCloseKey(probe);
        // The probe has now changed the port to 1, but the test is skipped here and TearDown
        // rebuilds the key.
        if (written == ERROR_SUCCESS) {
            GTEST_SKIP() << "this registry ignores an ACE denying KEY_SET_VALUE (Wine does not check a key's "
                            "access rights), so a key cannot be made read-only here";
        }
    }

    CConfigDlg dialog(startup);
    const INT_PTR result = OkWithNewServer(dialog);
    EXPECT_EQ(result, IDOK);
    ExpectInstalledSettingsKept();
    ExpectNotStoredBecause(ERROR_ACCESS_DENIED);
}

// The server and port are stored both or neither: when the port cannot be
// written after the name was, the user is told and the next start still
// finds the server it had.
class PortRefusedDlg : public CConfigDlg {
public:
    using CConfigDlg::CConfigDlg;

protected:
    long StoreMachineSettings(const Settings& changed) override
    {
        // Runs the program's own write routine with a callback that is given each value's name and
        // answers with an error code. Only "PortNumber" fails, so the name goes through first and
        // then has to be taken back.
        return WriteMachineSettings(changed, [](const char* valueName) -> long {
            return std::string_view(valueName) == "PortNumber" ? ERROR_WRITE_FAULT : ERROR_SUCCESS;
        });
    }
};

TEST_F(ConfigDlgTest, AFailedPortWriteLeavesTheServerAsItWas)
{
    PortRefusedDlg dialog(startup);
    const INT_PTR result = OkWithNewServer(dialog);
    EXPECT_EQ(result, IDOK);
    // Exact bytes again: taking the name back must restore its trailing NUL too, not merely the
    // same characters.
    ExpectInstalledSettingsKept();
    // Read through the program's own routine, to show that the next start gets a usable server and
    // port.
    Settings nextStart;
    ReadMachineSettings(nextStart);
    EXPECT_EQ(nextStart.serverName.Str(), "start.example");
    EXPECT_EQ(nextStart.port, 4242u);
    ExpectNotStoredBecause(ERROR_WRITE_FAULT);
}

// The pop-up switch is the user's own: OK stores it in the profile, where
// the next start reads it.
struct PopUpCase {
    const char* name;
    int shown;
    bool tick;
    int stored;
    // The case's name in test listings, not its bytes.
};

class PopUpSwitch : public ConfigDlgTest, public testing::WithParamInterface<PopUpCase> {};

TEST_P(PopUpSwitch, OkStoresItForTheNextStart)
{
    const PopUpCase& c = GetParam();
    startup.popupEnabled = c.shown;
    CConfigDlg dialog(startup);
    const INT_PTR result = Run(dialog, {[&] {
                                   SetTicked(dialog, c.tick);
                                   dialog.PostMessage(WM_COMMAND, IDOK);
                                   return true;
                               }});
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(dialog.popupEnabled, c.stored);
    // The switch is stored as REG_DWORD, unlike the port beside the server name, which is
    // REG_NONE.
    EXPECT_EQ(StoredPopUp(), Dword(static_cast<DWORD>(c.stored)));
    // A new start: a new application object reads the profile.
    app.reset();
    app.emplace();
    app->SetRegistryKey("Tarvenix");
    // The default 7 is neither 0 nor 1, so a value that was never stored cannot be taken for a
    // stored one.
    EXPECT_EQ(app->GetProfileInt("Display", "PopUp", 7), static_cast<UINT>(c.stored));
}

INSTANTIATE_TEST_SUITE_P(Ok, PopUpSwitch,
                         testing::Values(PopUpCase{"Unticked", 1, false, 0}, PopUpCase{"Ticked", 0, true, 1},
                                         PopUpCase{"KeptOn", 1, true, 1}),
                         RowName<PopUpCase>);

// Values that Group Policy sets are shown as they are in force and cannot be
// changed here: their controls are disabled, OK stores nothing of them and
// announces no restart (which would change nothing).
struct PolicyCase {
    const char* name;
    bool serverByPolicy;
    bool popupByPolicy;
};

class PolicySet : public ConfigDlgTest, public testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicySet, ItsControlsAreDisabledAndOkStoresNoneOfIt)
{
    startup.serverByPolicy = GetParam().serverByPolicy;
    startup.popupByPolicy = GetParam().popupByPolicy;
    startup.popupEnabled = 1;
    CConfigDlg dialog(startup);
    bool serverEnabled = false, portEnabled = false, popupEnabled = false;
    const INT_PTR result = Run(dialog, {[&] {
                                   serverEnabled = ::IsWindowEnabled(dialog.GetDlgItem(IDC_CONFIG_SERVER)) != FALSE;
                                   portEnabled = ::IsWindowEnabled(dialog.GetDlgItem(IDC_CONFIG_PORT)) != FALSE;
                                   popupEnabled = ::IsWindowEnabled(dialog.GetDlgItem(IDC_CONFIG_POPUP)) != FALSE;
                                   // What a user could still send the controls.
                                   ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, "new.example");
                                   // Message calls reach a disabled control just the same, so the
                                   // checks below show that OK leaves out what policy sets, even
                                   // when the control's content has changed.
                                   SetTicked(dialog, false);
                                   dialog.PostMessage(WM_COMMAND, IDOK);
                                   return true;
                               }});
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(serverEnabled, !GetParam().serverByPolicy);
    EXPECT_EQ(portEnabled, !GetParam().serverByPolicy);
    EXPECT_EQ(popupEnabled, !GetParam().popupByPolicy);
    // The server flag governs both fields. With it set, no restart notice may appear, even where
    // the pop-up switch is still the user's own.
    if (GetParam().serverByPolicy) {
        ExpectInstalledSettingsKept();
        // The streamed text is evaluated only when the check fails, which means there is at least
        // one box to index.
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text;
    } else {
        EXPECT_EQ(StoredSetting("ServerName"), Text("new.example"));
    }
    if (GetParam().popupByPolicy) {
        EXPECT_EQ(StoredPopUp(), std::nullopt);
    } else {
        EXPECT_EQ(StoredPopUp(), Dword(0));
    }
}

INSTANTIATE_TEST_SUITE_P(GroupPolicy, PolicySet,
                         testing::Values(PolicyCase{"Server", true, false}, PolicyCase{"PopUp", false, true},
                                         PolicyCase{"Both", true, true}),
                         RowName<PolicyCase>);

// Opened from the quick bar again, the dialog shows the server as the
// program read it at start-up (the stored change takes effect at the next
// start), while the check box shows the choice made last; Cancel keeps it.
TEST_F(ConfigDlgTest, OpenedAgainShowsTheStartupServerAndTheLastPopUpChoice)
{
    CSystemTray tray;  // no icon: the bar only reads its hover time
    CServerSocket connection;
    CNoteList notes{connection};
    CQuickBarDlg bar(tray, connection, notes, startup);
    ASSERT_TRUE(bar.Create(IDD_QUICKBAR, nullptr));

    struct Seen {
        std::string server, port;
        bool ticked = false;
    };
    // Each call opens the dialog from the bar once, notes what it shows before act changes
    // anything, and returns that. act must end by closing the dialog.
    const auto configure = [&](const std::function<void(CConfigDlg&, Seen&)>& act) {
        Seen seen;
        ModalDriver driver({[&] {
            // Nothing is found until the bar has created the dialog, so the step is tried again
            // until it appears.
            CConfigDlg* dialog = FindOpenDialog<CConfigDlg>();
            if (dialog == nullptr) return false;
            seen = {ItemText(*dialog, IDC_CONFIG_SERVER), ItemText(*dialog, IDC_CONFIG_PORT), Ticked(*dialog)};
            act(*dialog, seen);
            return true;
        }});
        // The command is sent, so it returns only after the modal dialog has closed; the driver
        // set up above works inside that call.
        bar.SendMessage(WM_COMMAND, ID_CONFIGURE);
        EXPECT_TRUE(driver.Done());
        EXPECT_EQ(FindOpenDialog<CConfigDlg>(), nullptr);
        return seen;
    };

    configure([](CConfigDlg& dialog, Seen&) {
        ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_SERVER, "changed.example");
        ::SetDlgItemTextA(dialog.GetSafeHwnd(), IDC_CONFIG_PORT, "5555");
        SetTicked(dialog, false);
        dialog.PostMessage(WM_COMMAND, IDOK);
    });
    EXPECT_EQ(WithoutTrailingNul(StoredSetting("ServerName")), Text("changed.example"));
    EXPECT_EQ(StoredSetting("PortNumber"), Dword(5555, REG_NONE));
    // The bar writes the user's choice back into the settings it was given, but leaves the server
    // there as read at start-up. That is why the second opening shows "start.example" although
    // "changed.example" is in the registry.
    EXPECT_EQ(startup.popupEnabled, 0);
    EXPECT_EQ(startup.serverName.Str(), "start.example");

    const Seen second = configure([](CConfigDlg& dialog, Seen&) {
        SetTicked(dialog, true);
        dialog.PostMessage(WM_COMMAND, IDCANCEL);
    });
    EXPECT_EQ(second.server, "start.example");
    EXPECT_EQ(second.port, "4242");
    EXPECT_FALSE(second.ticked);
    EXPECT_EQ(startup.popupEnabled, 0) << "Cancel keeps the switch as it was";

    // The box was ticked before the last Cancel; a third look shows that the abandoned tick did
    // not reach the next dialog.
    const Seen third = configure([](CConfigDlg& dialog, Seen&) { dialog.PostMessage(WM_COMMAND, IDCANCEL); });
    EXPECT_FALSE(third.ticked);
    // One notice for three openings: it came from the single OK, and neither Cancel added another.
    EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"Restart to take affect"});
    // The bar holds on to the tray, connection and notes, so its window goes while they still
    // exist.
    bar.DestroyWindow();
}


// The encryption switch: shown as start-up read it, stored as the
// installer stores it (a REG_DWORD of 0 or 1) beside the server and port.
struct EncryptionCase {
    const char* name;
    int shown;
    bool tick;
    DWORD stored;
};

class EncryptionSwitch : public ConfigDlgTest, public testing::WithParamInterface<EncryptionCase> {};

TEST_P(EncryptionSwitch, ShowsTheSettingAndOkStoresIt)
{
    const EncryptionCase& c = GetParam();
    startup.encryption = c.shown;
    CConfigDlg dialog(startup);
    bool shownTicked = false;
    const INT_PTR result = Run(dialog, {[&] {
                                   const HWND box = dialog.GetDlgItem(IDC_CONFIG_ENCRYPTION);
                                   // Read before the next line changes the box, so it reflects the
                                   // setting and not the test's own tick.
                                   shownTicked = ::SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
                                   ::SendMessageA(box, BM_SETCHECK, c.tick ? BST_CHECKED : BST_UNCHECKED, 0);
                                   dialog.PostMessage(WM_COMMAND, IDOK);
                                   return true;
                               }});
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(shownTicked, c.shown != 0);
    // SetUp creates the key without an "Encryption" value, so whatever is found here was written
    // by this OK.
    EXPECT_EQ(StoredSetting("Encryption"), Dword(c.stored));
    // The port was not edited, yet it is written again in the program's own form, as REG_NONE.
    EXPECT_EQ(StoredSetting("PortNumber"), Dword(4242, REG_NONE));
    Settings read;
    ReadMachineSettings(read);
    EXPECT_EQ(read.encryption, static_cast<int>(c.stored));
}

INSTANTIATE_TEST_SUITE_P(Ok, EncryptionSwitch,
                         testing::Values(EncryptionCase{"SwitchedOn", 0, true, 1},
                                         EncryptionCase{"SwitchedOff", 1, false, 0},
                                         EncryptionCase{"KeptOn", 1, true, 1}),
                         RowName<EncryptionCase>);

TEST_F(ConfigDlgTest, EncryptionLabelFitsItsBoxAndCoversNoOtherControl)
{
    CConfigDlg dialog(startup);
    std::string label;
    SIZE text{};
    // Everything is compared in screen coordinates. GetWindowRect gives those directly, while the
    // client rectangle is mapped as two points, its top left and bottom right corners.
    RECT box{}, client{};
    std::vector<RECT> others;
    Run(dialog, {[&] {
        const HWND check = dialog.GetDlgItem(IDC_CONFIG_ENCRYPTION);
        label = TextOf(check);
        const HDC dc = ::GetDC(check);
        // A fresh device context has the default font selected, so the box's own font must go in
        // before measuring or the width would be wrong. The old object is put back before the
        // context is released.
        const HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageA(check, WM_GETFONT, 0, 0)));
        ::GetTextExtentPoint32A(dc, label.data(), static_cast<int>(label.size()), &text);
        ::SelectObject(dc, old);
        ::ReleaseDC(check, dc);
        ::GetWindowRect(check, &box);
        ::GetClientRect(dialog.GetSafeHwnd(), &client);
        ::MapWindowPoints(dialog.GetSafeHwnd(), nullptr, reinterpret_cast<POINT*>(&client), 2);
        for (HWND child = ::GetWindow(dialog.GetSafeHwnd(), GW_CHILD); child != nullptr;
             child = ::GetWindow(child, GW_HWNDNEXT)) {
            // Leaves out the box itself, which would overlap with itself, and hidden controls,
            // which cover nothing on screen.
            if (child == check || !::IsWindowVisible(child)) continue;
            RECT other{};
            ::GetWindowRect(child, &other);
            others.push_back(other);
        }
        dialog.PostMessage(WM_COMMAND, IDCANCEL);
        return true;
    }});
    EXPECT_EQ(label, "Encrypted connection");
    // The label and the box beside it, with the gap Windows leaves.
    const int needed = text.cx + ::GetSystemMetrics(SM_CXMENUCHECK) + 2 * ::GetSystemMetrics(SM_CXEDGE);
    EXPECT_LE(needed, box.right - box.left) << "the label is cut";
    EXPECT_GE(box.bottom - box.top, text.cy);
    EXPECT_TRUE(box.left >= client.left && box.right <= client.right && box.bottom <= client.bottom);
    for (const RECT& other : others) {
        RECT overlap{};
        // IntersectRect answers zero when the rectangles share no area. Edges that only touch are
        // allowed: a box ending at 100 and a neighbour starting at 100 do not overlap.
        EXPECT_FALSE(::IntersectRect(&overlap, &box, &other))
            << "covers a control at " << other.left << "," << other.top;
    }
}

}  // namespace
