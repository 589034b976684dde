// Start-up's reading of the settings in the forms in which they are stored.
#include <gtest/gtest.h>

#include "Afx.h"
#include "Handles.h"
#include "Settings.h"
#include "TableRows.h"
#include "WinApp.h"

namespace {

// One registry value given as a raw type and raw bytes, so a table row can describe forms that a
// typed write would hide, such as text without its NUL or a number with the wrong length. Tests
// hand lists of these to Store, run the reader on a Settings and compare its fields.
struct StoredValue {
    const char* name;
    DWORD type;
    std::string bytes;
};

// The four bytes of a number as they lie in memory, low byte first on Windows: Dword(7791) is 6F
// 1E 00 00. The length is passed explicitly because a string built from a plain pointer would stop
// at the first zero byte.
std::string Dword(DWORD value)
{
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// Works on the real installer's and policy keys under HKEY_LOCAL_MACHINE, so the run needs write
// access there and loses whatever those keys held. Both are deleted before and after each test,
// which keeps the rows of the tables below independent of one another. The deletions go unchecked
// since a key is often not there.
class MachineSettings : public testing::Test {
protected:
    void SetUp() override
    {
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, settingsKey);
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, policyKey);
        // Marker values rather than plausible settings: a test that still finds "unchanged" or
        // 4242 after reading knows that the reader left the field alone.
        settings.serverName = "unchanged";
        settings.port = 4242;
    }
    void TearDown() override
    {
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, settingsKey);
        ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, policyKey);
    }

    Settings settings;

    // The values into the installer's key, or into ROOT's policy key.
    static void Store(const std::vector<StoredValue>& values, const char* path = settingsKey,
                      HKEY root = HKEY_LOCAL_MACHINE)
    {
        HKEY created = nullptr;
        // Creating a key that exists just opens it, so a second Store into the same path adds to
        // or replaces values and keeps the rest. A failed ASSERT here leaves only Store, not the
        // calling test, which then runs on and fails on its own checks.
        ASSERT_EQ(::RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
                  ERROR_SUCCESS);
        const UniqueKey key(created);
        for (const StoredValue& value : values) {
            // The size is exactly that of the given bytes, with no terminator added. A row that
            // wants a stored NUL must count it in its string.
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
    // An empty list still creates the key, so here the reader meets a key without values, unlike
    // the test above where there is no key at all.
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

TEST_P(ServerNameForms, ReadTheSame)
{
    Store({{"ServerName", GetParam().type, GetParam().stored}});
    ReadMachineSettings(settings);
    // Str() is compared as a whole string, so a terminator or leftover bytes kept in the name
    // would fail the row.
    EXPECT_EQ(settings.serverName.Str(), GetParam().expected);
}

// 140 letters and the 8 of ".example" make 148 bytes, well past the 99 of the row that precedes it
// in the table.
const std::string longName = std::string(140, 'h') + ".example";

// The count 8 for "server7" takes in the literal's own NUL, while the rows without a count store 7
// bytes. The name ends at its first NUL, so the five bytes of "ab", NUL, "cd" read as "ab". A
// stored empty name counts as a value: it replaces "unchanged" with an empty string.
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

// The type does not matter as long as there are four bytes: 02 01 00 00 under REG_NONE reads as 1
// * 256 + 2 = 258. The reader does not check the range, so 70000 comes through although a TCP port
// ends at 65535. Eight bytes do not fit the number, and the 4242 from SetUp stays.
INSTANTIATE_TEST_SUITE_P(
    Stored, PortNumberForms,
    testing::Values(PortCase{"Dword", REG_DWORD, Dword(7791), 7791},
                    PortCase{"NoneFourBytes", REG_NONE, std::string("\x02\x01\x00\x00", 4), 258},
                    PortCase{"AboveTheTcpRange", REG_DWORD, Dword(70000), 70000},
                    PortCase{"LongerThanFourBytesKeepsTheDefault", REG_BINARY, std::string(8, '\x01'), 4242}),
    RowName<PortCase>);

// The expected value is 0 for plain and 1 for encrypted; other stored numbers are folded into 1,
// as the row with 2 shows.
struct EncryptionCase {
    const char* name;
    DWORD type;
    std::string stored;
    int expected;
};

class EncryptionForms : public MachineSettings, public testing::WithParamInterface<EncryptionCase> {};

TEST_P(EncryptionForms, ReadAsPlainOnlyForAStoredZero)
{
    // REG_NONE with no bytes is this table's mark for a value that is not stored at all. Such a
    // row gets a key without values instead of an empty value, which would be a different case. An
    // absent value gives 0 as well.
    if (GetParam().type != REG_NONE || !GetParam().stored.empty()) {
        Store({{"Encryption", GetParam().type, GetParam().stored}});
    } else {
        Store({});
    }
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.encryption, GetParam().expected);
}

// Anything but a stored zero asks for encryption: a value the program does
// not understand must not send the office's messages in clear.
INSTANTIATE_TEST_SUITE_P(
    Stored, EncryptionForms,
    testing::Values(EncryptionCase{"Missing", REG_NONE, "", 0},
                    EncryptionCase{"Zero", REG_DWORD, Dword(0), 0},
                    EncryptionCase{"One", REG_DWORD, Dword(1), 1},
                    EncryptionCase{"Two", REG_DWORD, Dword(2), 1},
                    EncryptionCase{"TextZero", REG_SZ, std::string("0", 2), 1},
                    EncryptionCase{"LongerThanADword", REG_BINARY, std::string(8, '\0'), 1}),
    RowName<EncryptionCase>);

TEST_F(MachineSettings, PinnedCertificateIsReadAsStored)
{
    const std::string pin = "5e:88:48:98:DA:28:04:71:51:D0:E5:6F:8D:C6:29:27:73:60:3D:0D:6A:AB:BD:D6:2A:11:EF:72:1D:15:42:D8";
    Store({{"ServerCertificate", REG_SZ, pin}, {"Encryption", REG_DWORD, Dword(1)}});
    ReadMachineSettings(settings);
    // The mixed upper and lower case and the colons come back untouched: reading does not
    // normalise the pin, so whoever compares it has to allow for both.
    EXPECT_EQ(settings.serverCertificate.Str(), pin);
    EXPECT_EQ(settings.encryption, 1);
}

TEST_F(MachineSettings, NoPinnedCertificateReadsEmpty)
{
    Store({{"Encryption", REG_DWORD, Dword(1)}});
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.serverCertificate.Str(), "");
}

// The sign-on's principal exactly as stored (the domain's names are its
// own), the policy's over the installer's.
TEST_F(MachineSettings, ServicePrincipalIsReadExactlyPolicyFirst)
{
    Store({{"ServicePrincipal", REG_SZ, "MEMOTAK/Chat.Example.com@EXAMPLE.COM"}});
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.servicePrincipal.Str(), "MEMOTAK/Chat.Example.com@EXAMPLE.COM");
    EXPECT_FALSE(settings.serverByPolicy);
    // 17 characters and a counted NUL make 18 bytes, and the NUL must not end up in the result.
    // The installer's value is still in place, so this second read shows the policy replacing it.
    Store({{"ServicePrincipal", REG_SZ, std::string("memotak/alias.lan\0", 18)}}, policyKey);
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.servicePrincipal.Str(), "memotak/alias.lan");
    // The principal alone is enough to set this flag, with no server name or port in the policy.
    EXPECT_TRUE(settings.serverByPolicy);
}

// Group Policy's key comes first, value by value: what it holds wins over
// the installer's, what it lacks comes from the installer's.
struct PolicyCase {
    const char* name;
    std::vector<StoredValue> installed;
    std::vector<StoredValue> policy;
    std::string serverName;
    unsigned long port;
    bool byPolicy;
};

class PolicyOrder : public MachineSettings, public testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyOrder, PolicyFirst)
{
    // Store would create the key even for an empty list, so it is skipped to leave the key
    // missing.
    if (!GetParam().installed.empty()) Store(GetParam().installed);
    if (!GetParam().policy.empty()) Store(GetParam().policy, policyKey);
    ReadMachineSettings(settings);
    EXPECT_EQ(settings.serverName.Str(), GetParam().serverName);
    EXPECT_EQ(settings.port, GetParam().port);
    EXPECT_EQ(settings.serverByPolicy, GetParam().byPolicy);
}

// The installer's port is stored as REG_NONE and the policy's as REG_DWORD, and both must read
// alike. In the last row the policy key exists but holds only a value of another name, so the flag
// stays false; the installer has no port there either, which leaves 4242.
INSTANTIATE_TEST_SUITE_P(
    Stored, PolicyOrder,
    testing::Values(
        PolicyCase{"NoPolicy", {{"ServerName", REG_SZ, "installed"}, {"PortNumber", REG_NONE, Dword(5555)}}, {},
                   "installed", 5555, false},
        PolicyCase{"PolicyServerOverTheInstallers",
                   {{"ServerName", REG_SZ, "installed"}, {"PortNumber", REG_NONE, Dword(5555)}},
                   {{"ServerName", REG_SZ, "policy.lan"}},
                   "policy.lan",
                   5555,
                   true},
        PolicyCase{"PolicyPortAsItsTemplateWritesIt",
                   {{"ServerName", REG_SZ, "installed"}, {"PortNumber", REG_NONE, Dword(5555)}},
                   {{"PortNumber", REG_DWORD, Dword(6001)}},
                   "installed",
                   6001,
                   true},
        PolicyCase{"PolicyWithoutAnInstallersKey",
                   {},
                   {{"ServerName", REG_SZ, std::string("policy.lan\0", 11)}, {"PortNumber", REG_DWORD, Dword(6001)}},
                   "policy.lan",
                   6001,
                   true},
        PolicyCase{"EmptyPolicyKey", {{"ServerName", REG_SZ, "installed"}}, {{"Other", REG_SZ, "x"}}, "installed",
                   4242, false}),
    RowName<PolicyCase>);

// Any value a later setting adds is read the same way.
TEST_F(MachineSettings, AnyValueIsReadFromThePolicyFirst)
{
    Store({{"Encryption", REG_DWORD, Dword(0)}, {"ServerCertificate", REG_SZ, "AB"}});
    Store({{"Encryption", REG_DWORD, Dword(1)}}, policyKey);
    // The 7 is neither of the stored numbers, so a result of 1 can only have come from the
    // policy's key.
    DWORD value = 7, size = sizeof value, type = 0;
    EXPECT_EQ(QueryMachineValue("Encryption", &type, &value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    char text[8] = {};
    // The size is passed by pointer and may come back changed, so it is set to the full buffer
    // again before each query.
    size = sizeof text;
    EXPECT_EQ(QueryMachineValue("ServerCertificate", nullptr, text, &size), ERROR_SUCCESS);
    EXPECT_STREQ(text, "AB");
    size = sizeof text;
    EXPECT_EQ(QueryMachineValue("Missing", nullptr, text, &size), ERROR_FILE_NOT_FOUND);
    // This asks about the policy's key alone: ServerCertificate can be queried above, yet it is
    // stored only in the installer's key.
    EXPECT_TRUE(PolicyHolds("Encryption"));
    EXPECT_FALSE(PolicyHolds("ServerCertificate"));
}

// The per-user pop-up switch lives in the application's profile.
class ProfileSetting : public testing::Test {
protected:
    void SetUp() override
    {
        app.SetRegistryKey("Tarvenix");
        // Must spell the same path that GetProfileInt uses for the section "Display"; otherwise
        // the tests would store and clean up in a key the application never reads.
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
    // Opens without creating, so success proves that GetProfileInt itself made the key. The query
    // below then shows that it did not write the default into it.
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
    // The default passed is 1, so a 0 shows that a stored zero is told apart from a missing value.
    EXPECT_EQ(app.GetProfileInt("Display", "PopUp", 1), 0u);
}

// The pop-up switch: the machine's policy, then the user's, then the
// user's own choice.
struct PopupCase {
    const char* name;
    int machinePolicy;  // -1: none
    int userPolicy;
    int profile;
    int expected;
    bool byPolicy;
};

class PopupPolicy : public ProfileSetting, public testing::WithParamInterface<PopupCase> {
protected:
    void SetUp() override
    {
        // The base part has to run too: it fills sectionKey, which the test writes the profile
        // value to. The policy keys of both roots are added here because the base clears only the
        // profile's section.
        ProfileSetting::SetUp();
        for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) ::RegDeleteKeyA(root, policyKey);
    }
    void TearDown() override
    {
        for (const HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) ::RegDeleteKeyA(root, policyKey);
        ProfileSetting::TearDown();
    }
    static void Put(HKEY root, const std::string& path, int value)
    {
        // A negative number stands for no value, and the key is not created either. Zero goes on
        // to be stored, since a policy of 0 is a real choice.
        if (value < 0) return;
        HKEY created = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
                  ERROR_SUCCESS);
        const UniqueKey key(created);
        const DWORD stored = static_cast<DWORD>(value);
        ::RegSetValueExA(key, "PopUp", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stored), sizeof stored);
    }
};

TEST_P(PopupPolicy, MachineThenUserThenProfile)
{
    Put(HKEY_LOCAL_MACHINE, policyKey, GetParam().machinePolicy);
    Put(HKEY_CURRENT_USER, policyKey, GetParam().userPolicy);
    Put(HKEY_CURRENT_USER, sectionKey, GetParam().profile);
    Settings settings;
    ReadPopupSetting(settings);
    EXPECT_EQ(settings.popupEnabled, GetParam().expected);
    EXPECT_EQ(settings.popupByPolicy, GetParam().byPolicy);
}

// The rows set the sources against each other: with machine 1, user 0 and profile 0 the result is
// 1, and with machine 0 and profile 1 it is 0, so a policy wins whether it switches on or off.
// With nothing stored the pop-up is on, and popupByPolicy is false unless one of the two policies
// decided.
INSTANTIATE_TEST_SUITE_P(Stored, PopupPolicy,
                         testing::Values(PopupCase{"NoneGivesOne", -1, -1, -1, 1, false},
                                         PopupCase{"ProfileAlone", -1, -1, 0, 0, false},
                                         PopupCase{"UserPolicyOverProfile", -1, 0, 1, 0, true},
                                         PopupCase{"MachinePolicyOverUsers", 1, 0, 0, 1, true},
                                         PopupCase{"MachinePolicyOff", 0, -1, 1, 0, true}),
                         RowName<PopupCase>);

}  // namespace
