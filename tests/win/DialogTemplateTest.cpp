// The program's dialog templates, every one of them as the module holds
// them: each label (static text, and the text beside a check box) shows
// whole in its control, with the template's own font and with the faces
// that Windows puts in its place on other machines, and with room to spare
// for the differences between one machine's fonts and another's.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TableRows.h"

namespace {

// What each label needs beyond its text's own width, as a share of that
// width: the fonts of the test bed and of Windows differ by a few per cent
// in width (Wine's MS Sans Serif and Tahoma against Windows' own).
constexpr double widthMargin = 0.10;
// And at least this many pixels.
constexpr int minimumMarginPixels = 3;

// A wide text for messages (beyond ASCII as "?").
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out.push_back(c < 128 ? static_cast<char>(c) : '?');
    return out;
}

std::string TemplateName(const wchar_t* name)
{
    if (IS_INTRESOURCE(name)) return "template " + std::to_string(reinterpret_cast<ULONG_PTR>(name));
    return "template \"" + Narrow(name) + "\"";
}

const LPCWSTR dialogType = MAKEINTRESOURCEW(reinterpret_cast<ULONG_PTR>(RT_DIALOG));

BOOL CALLBACK AddTemplateName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list)
{
    auto& out = *reinterpret_cast<std::vector<const wchar_t*>*>(list);
    out.push_back(IS_INTRESOURCE(name) ? name : _wcsdup(name));
    return TRUE;
}

// The program's dialog templates, as the module lists them.
std::vector<const wchar_t*> DialogTemplates()
{
    std::vector<const wchar_t*> names;
    ::EnumResourceNamesW(::GetModuleHandleW(nullptr), dialogType, AddTemplateName, reinterpret_cast<LONG_PTR>(&names));
    return names;
}

// Reads an extended dialog template (DLGTEMPLATEEX) far enough to put
// another face into its font and to leave it hidden, so that the system
// lays it out as it would with that font: the dialog's units follow the
// font's size.
class ExtendedTemplate {
public:
    ExtendedTemplate(const void* data, size_t size)
        : bytes_(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + size)
    {
    }

    bool IsExtended() const { return bytes_.size() > 26 && Word(0) == 1 && Word(2) == 0xFFFF; }
    bool HasFont() const { return (Style() & (DS_SETFONT | DS_SHELLFONT)) != 0; }
    DWORD Style() const { return Dword(12); }

    std::wstring Face() const
    {
        size_t at = FaceOffset();
        std::wstring face;
        while (Word(at) != 0) {
            face.push_back(static_cast<wchar_t>(Word(at)));
            at += 2;
        }
        return face;
    }

    // The template with `face` (or its own, when empty) and not visible,
    // as WORD-aligned memory the dialog functions take.
    std::vector<DWORD> With(const std::wstring& face) const
    {
        const size_t faceAt = FaceOffset();
        size_t itemsAt = faceAt;
        while (Word(itemsAt) != 0) itemsAt += 2;
        itemsAt = Aligned(itemsAt + 2);
        std::vector<unsigned char> out(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(faceAt));
        const DWORD style = Style() & ~(WS_VISIBLE | DS_SETFOREGROUND);
        std::memcpy(out.data() + 12, &style, sizeof style);
        const std::wstring newFace = face.empty() ? Face() : face;
        for (wchar_t c : newFace) {
            out.push_back(static_cast<unsigned char>(c & 0xFF));
            out.push_back(static_cast<unsigned char>(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
        out.resize(Aligned(out.size()), 0);
        out.insert(out.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(std::min(itemsAt, bytes_.size())),
                   bytes_.end());
        std::vector<DWORD> aligned((out.size() + 3) / 4, 0);
        std::memcpy(aligned.data(), out.data(), out.size());
        return aligned;
    }

private:
    static size_t Aligned(size_t at) { return (at + 3) & ~size_t{3}; }
    WORD Word(size_t at) const { return at + 1 < bytes_.size() ? static_cast<WORD>(bytes_[at] | bytes_[at + 1] << 8) : 0; }
    DWORD Dword(size_t at) const { return Word(at) | static_cast<DWORD>(Word(at + 2)) << 16; }

    // A menu, a class or a title: none (0), an ordinal (0xFFFF, n) or a
    // string ending in 0.
    size_t SkipNameOrOrdinal(size_t at) const
    {
        if (Word(at) == 0) return at + 2;
        if (Word(at) == 0xFFFF) return at + 4;
        while (Word(at) != 0) at += 2;
        return at + 2;
    }
    size_t SkipString(size_t at) const
    {
        while (Word(at) != 0) at += 2;
        return at + 2;
    }
    // Past the header (26 bytes), the menu, the class and the title come
    // the point size, weight, italic flag and character set (6 bytes), then
    // the face.
    size_t FaceOffset() const { return SkipString(SkipNameOrOrdinal(SkipNameOrOrdinal(26))) + 6; }

    std::vector<unsigned char> bytes_;
};

// The face the dialog's font got on this machine.
std::string FaceOf(HWND dialog)
{
    HDC dc = ::GetDC(dialog);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(dialog, WM_GETFONT, 0, 0)));
    wchar_t face[LF_FACESIZE] = {};
    ::GetTextFaceW(dc, LF_FACESIZE, face);
    ::SelectObject(dc, old);
    ::ReleaseDC(dialog, dc);
    return Narrow(face);
}

INT_PTR CALLBACK PlainDialogProc(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG ? TRUE : FALSE;
}

// A label that does not show whole, described for the failure message.
struct Misfit {
    std::string where;
    std::string text;
    std::string why;
};

std::vector<std::wstring> LinesOf(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    std::wstring line;
    for (wchar_t c : text) {
        if (c == L'\r') continue;
        if (c == L'\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    lines.push_back(line);
    return lines;
}

// The labels of `dialog` that do not show whole; counts the labels measured.
std::vector<Misfit> MisfitLabels(HWND dialog, const std::string& where, int* measured)
{
    std::vector<Misfit> misfits;
    for (HWND control = ::GetWindow(dialog, GW_CHILD); control != nullptr;
         control = ::GetWindow(control, GW_HWNDNEXT)) {
        wchar_t className[32] = {};
        ::GetClassNameW(control, className, 32);
        const LONG style = ::GetWindowLongW(control, GWL_STYLE);
        wchar_t text[512] = {};
        ::GetWindowTextW(control, text, 512);
        if (text[0] == 0) continue;
        RECT client{};
        ::GetClientRect(control, &client);
        int available = client.right - client.left;
        const int availableHeight = client.bottom - client.top;
        UINT format = DT_CALCRECT | DT_SINGLELINE | DT_EXPANDTABS;
        if (_wcsicmp(className, L"Static") == 0) {
            const LONG kind = style & SS_TYPEMASK;
            if (kind != SS_LEFT && kind != SS_CENTER && kind != SS_RIGHT && kind != SS_LEFTNOWORDWRAP &&
                kind != SS_SIMPLE)
                continue;
            if (style & SS_NOPREFIX) format |= DT_NOPREFIX;
        } else if (_wcsicmp(className, L"Button") == 0) {
            const LONG kind = style & BS_TYPEMASK;
            const bool check = kind == BS_CHECKBOX || kind == BS_AUTOCHECKBOX || kind == BS_3STATE ||
                               kind == BS_AUTO3STATE || kind == BS_RADIOBUTTON || kind == BS_AUTORADIOBUTTON;
            if (!check || (style & (BS_ICON | BS_BITMAP))) continue;
            // The box and the gap beside it.
            available -= ::GetSystemMetrics(SM_CXMENUCHECK) + ::GetSystemMetrics(SM_CXEDGE) * 2;
        } else {
            continue;
        }
        ++*measured;
        HDC dc = ::GetDC(control);
        HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
        TEXTMETRICW metrics{};
        ::GetTextMetricsW(dc, &metrics);
        int widest = 0;
        const auto lines = LinesOf(text);
        for (const auto& line : lines) {
            RECT size{0, 0, 0, 0};
            ::DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &size, format);
            widest = std::max(widest, static_cast<int>(size.right - size.left));
        }
        ::SelectObject(dc, old);
        ::ReleaseDC(control, dc);
        const int needed = widest + std::max(minimumMarginPixels, static_cast<int>(widest * widthMargin + 0.999));
        const int neededHeight = static_cast<int>(lines.size()) * metrics.tmHeight;
        std::ostringstream why;
        if (needed > available)
            why << "needs " << needed << " pixels across (the text " << widest << " and its margin), has "
                << available;
        else if (neededHeight > availableHeight)
            why << "needs " << neededHeight << " pixels down for " << lines.size() << " line(s), has "
                << availableHeight;
        if (!why.str().empty()) misfits.push_back({where, Narrow(text), why.str()});
    }
    return misfits;
}

// True when a font asked for by `face` gets that face on this machine.
bool FaceIsThere(const wchar_t* face)
{
    HFONT font = ::CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
    HDC dc = ::CreateCompatibleDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, font);
    wchar_t got[LF_FACESIZE] = {};
    ::GetTextFaceW(dc, LF_FACESIZE, got);
    ::SelectObject(dc, old);
    ::DeleteDC(dc);
    ::DeleteObject(font);
    return _wcsicmp(got, face) == 0;
}

// Windows' MS Sans Serif, the templates' face, is a bitmap font. Wine has
// one of the same metrics among its data, which the test bed leaves out of
// the prefix (tools/setup.sh says why): this process loads it for itself,
// before it asks for any font of that name (Wine keeps a font it has
// realised for the same request, also after a new face is added).
bool LoadBitmapSansSerif()
{
    wchar_t dataDir[MAX_PATH] = {};
    if (::GetEnvironmentVariableW(L"WINEDATADIR", dataDir, MAX_PATH)) {
        std::wstring path = dataDir;
        if (path.rfind(L"\\??\\", 0) == 0) path.erase(0, 4);
        path += L"\\fonts\\sserife.fon";
        ::AddFontResourceExW(path.c_str(), FR_PRIVATE, nullptr);
    }
    return FaceIsThere(L"MS Sans Serif");
}

struct FaceRow {
    const char* name;
    // Empty: the template's own face.
    const wchar_t* face;
    // False: a stand-in of the same widths will do.
    bool mustBeThere;
};

// The template's own face, MS Sans Serif as Windows has it; Tahoma, Windows'
// dialog face since Windows 2000 ("MS Shell Dlg 2"); and Arial, of the
// widths of Microsoft Sans Serif (the face Windows gives "MS Sans Serif"
// when it scales it) and of Liberation Sans, the test bed's stand-in for MS
// Sans Serif.
const FaceRow faceRows[] = {
    {"TemplateFont", L"", true},
    {"Tahoma", L"Tahoma", true},
    {"Arial", L"Arial", false},
};

class DialogLabels : public testing::TestWithParam<FaceRow> {
public:
    static void SetUpTestSuite() { bitmapSansSerif_ = LoadBitmapSansSerif(); }

protected:
    static inline bool bitmapSansSerif_ = false;
};

TEST_P(DialogLabels, EveryLabelOfEveryTemplateShowsWhole)
{
    if (GetParam().face[0] == 0) {
        ASSERT_TRUE(bitmapSansSerif_) << "no MS Sans Serif on this machine";
    } else if (GetParam().mustBeThere) {
        ASSERT_TRUE(FaceIsThere(GetParam().face)) << "no " << Narrow(GetParam().face) << " on this machine";
    }
    const HMODULE module = ::GetModuleHandleW(nullptr);
    const auto templates = DialogTemplates();
    ASSERT_FALSE(templates.empty()) << "the module lists no dialog template";
    int measured = 0;
    std::vector<Misfit> misfits;
    for (const wchar_t* name : templates) {
        HRSRC found = ::FindResourceW(module, name, dialogType);
        ASSERT_NE(found, nullptr) << TemplateName(name);
        const ExtendedTemplate dialogTemplate(::LockResource(::LoadResource(module, found)),
                                              ::SizeofResource(module, found));
        ASSERT_TRUE(dialogTemplate.IsExtended()) << TemplateName(name) << " is no extended template";
        if (!dialogTemplate.HasFont()) continue;
        const auto memory = dialogTemplate.With(GetParam().face);
        HWND dialog = ::CreateDialogIndirectParamW(module, reinterpret_cast<const DLGTEMPLATE*>(memory.data()),
                                                   nullptr, PlainDialogProc, 0);
        ASSERT_NE(dialog, nullptr) << TemplateName(name) << " makes no dialog";
        const std::string where = TemplateName(name) + " in " + FaceOf(dialog);
        for (auto& misfit : MisfitLabels(dialog, where, &measured)) misfits.push_back(misfit);
        ::DestroyWindow(dialog);
    }
    EXPECT_GT(measured, 0) << "no template has a label";
    for (const auto& misfit : misfits)
        ADD_FAILURE() << misfit.where << ": \"" << misfit.text << "\" " << misfit.why;
}

INSTANTIATE_TEST_SUITE_P(Faces, DialogLabels, testing::ValuesIn(faceRows), RowName<FaceRow>);

}  // namespace
