// Start-up's reading of the settings in the forms in which they are stored.
#include <gtest/gtest.h>

#include "Afx.h"
#include "Handles.h"
#include "Settings.h"
#include "TableRows.h"
#include "WinApp.h"

namespace {

// The bytes are stored exactly as given. A terminating NUL is in the registry only if the string
// itself contains one.
struct StoredValue {
    const char* name;
    DWORD type;
    std::string bytes;
};

// Gives the value's bytes as they lie in memory, low byte first on Windows: 7791 is 0x1E6F and
// becomes 6F 1E 00 00.
std::string Dword(DWORD value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Works on the real key under HKEY_LOCAL_MACHINE, so the tests need the right to write there. The
// key is deleted before and after each test, so no stored value carries over.
class MachineSettings : public testing::Test {
protected:
    void SetUp() override
    {
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, settingsKey);
        // Marker values: finding them again after a read shows that the read left the field alone.
        settings.serverName = "unchanged";
        settings.port = 4242;
    }
    void TearDown() override { ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, settingsKey); }

    Settings settings;

    static void Store(const std::vector<StoredValue>& values)
    {
        HKEY created = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, settingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &created, nullptr),
                  ERROR_SUCCESS);
        // Takes over the handle, because a failing assert in the loop returns from the function
        // early.
        const UniqueKey key(created);
        for (const StoredValue& value : values) {
            ASSERT_EQ(::RegSetValueExA(key, value.name, 0, value.type,
                                       reinterpret_cast<const BYTE*>(value.bytes.data()),
                                       static_cast<DWORD>(value.bytes.size())),
                      ERROR_SUCCESS);
        }
    }
};

TEST_F(MachineSettings, MissingKeyLeavesTheDefaults)
{
    ReadMachineSettings(settings);
    EXPECT_EQ(std::string(settings.serverName), "unchanged");
    EXPECT_EQ(settings.port, 4242u);
}

TEST_F(MachineSettings, MissingValuesLeaveTheirDefaults)
{
    // Creates the key without any value, which is a different path from the missing key above.
    Store({});
    ReadMachineSettings(settings);
    EXPECT_EQ(std::string(settings.serverName), "unchanged");
    EXPECT_EQ(settings.port, 4242u);
}

struct NameCase {
    const char* name;
    DWORD type;
    std::string stored;
    std::string expected;
};

class ServerNameForms : public MachineSettings, public testing::WithParamInterface<NameCase> {};

// Each row stores the same value name with its own type and bytes, so the rows differ only in the
// stored form.
TEST_P(ServerNameForms, ReadTheSame)
{
    Store({{"ServerName", GetParam().type, GetParam().stored}});
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.serverName.Str(), GetParam().expected);
}

// 148 characters, well past the 99 of the row before it, and expected back uncut.
const std::string longName = std::string(140, 'h') + ".example";

// The registry type does not matter: binary data reads like a string. The name ends at the first
// NUL, or at the end of the data if there is none, and an empty value replaces the default rather
// than keeping it.
INSTANTIATE_TEST_SUITE_P(
    Stored, ServerNameForms,
    testing::Values(NameCase{"WithNul", REG_SZ, std::string("server7", 8), "server7"},
                    NameCase{"WithoutNul", REG_SZ, "server7", "server7"},
                    NameCase{"AsBinary", REG_BINARY, "server7", "server7"},
                    NameCase{"Empty", REG_SZ, "", ""},
                    NameCase{"EndsAtFirstNul", REG_SZ, std::string("ab\0cd", 5), "ab"},
                    NameCase{"Exactly99Bytes", REG_SZ, std::string(99, 'n'), std::string(99, 'n')},
                    NameCase{"LongerThanTheOldBuffer", REG_SZ, longName, longName}),
    RowName<NameCase>);

struct PortCase {
    const char* name;
    DWORD type;
    std::string stored;
    unsigned long expected;
};

class PortNumberForms : public MachineSettings, public testing::WithParamInterface<PortCase> {};

TEST_P(PortNumberForms, ReadTheSame)
{
    Store({{"PortNumber", GetParam().type, GetParam().stored}});
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.port, GetParam().expected);
}

// Four bytes are read as a number whatever their type: 02 01 00 00 gives 2 + 256 = 258. No range
// check is applied, so 70000 comes through although TCP ports end at 65535. Eight bytes do not
// fit, and the 4242 from SetUp stays.
INSTANTIATE_TEST_SUITE_P(
    Stored, PortNumberForms,
    testing::Values(PortCase{"Dword", REG_DWORD, Dword(7791), 7791},
                    PortCase{"NoneFourBytes", REG_NONE, std::string("\x02\x01\x00\x00", 4), 258},
                    PortCase{"AboveTheTcpRange", REG_DWORD, Dword(70000), 70000},
                    PortCase{"LongerThanFourBytesKeepsTheDefault", REG_BINARY, std::string(8, '\x01'), 4242}),
    RowName<PortCase>);

// The per-user pop-up switch lives in the application's profile.
class ProfileSetting : public testing::Test {
protected:
    void SetUp() override
    {
        app.SetRegistryKey("Tarvenix");
        // Must name the same path that the application object builds from its registry key, its
        // name and the section, or the tests would look at a different key.
        sectionKey = "Software\\Tarvenix\\" + AfxGetAppName().Str() + "\\Display";
        ::RegDeleteKeyA(HKEY_CURRENT_USER, sectionKey.c_str());
    }
    void TearDown() override { ::RegDeleteKeyA(HKEY_CURRENT_USER, sectionKey.c_str()); }

    CWinApp app;
    std::string sectionKey;
};

TEST_F(ProfileSetting, MissingValueGivesTheDefaultAndCreatesTheKeys)
{
    EXPECT_EQ(app.GetProfileInt("Display", "PopUp", 1), 1u);
    HKEY opened = nullptr;
    // SetUp deleted this key and the test did not create it, so the read itself must have done so.
    // The default is only returned, not written: the value is still missing.
    ASSERT_EQ(::RegOpenKeyExA(HKEY_CURRENT_USER, sectionKey.c_str(), 0, KEY_READ, &opened), ERROR_SUCCESS);
    const UniqueKey key(opened);
    EXPECT_NE(::RegQueryValueExA(key, "PopUp", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

TEST_F(ProfileSetting, StoredZeroIsRead)
{
    HKEY created = nullptr;
    ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, sectionKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &created, nullptr),
              ERROR_SUCCESS);
    const UniqueKey key(created);
    const DWORD zero = 0;
    ::RegSetValueExA(key, "PopUp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);
    // The default passed is 1, so a 0 can only come from the registry. A stored zero must not be
    // mistaken for a missing value.
    EXPECT_EQ(app.GetProfileInt("Display", "PopUp", 1), 0u);
}

}  // namespace
