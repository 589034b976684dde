// Message maps: per class, a constant table that ties a window message (or a
// command from a control, menu or accelerator, or a timer) to a member
// function.
//
// Each entry is made by a template of CMapped below that knows the message's
// parameters, so a handler has a typed signature and the parameters are
// cracked in exactly one place. A class's table names its base class's
// table; lookup walks from the most derived class to CWnd.
#pragma once

#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <type_traits>

class CWnd;

struct MessageMapEntry {
    // What a WM_COMMAND, WM_NOTIFY or WM_TIMER entry takes besides its id.
    enum Code : UINT {
        // a menu entry, an accelerator or a button click (BN_CLICKED)
        commandCode = 0xFFFFFFFF,
        // WM_TIMER of the timer `id`
        timerCode = 0xFFFFFFFE,
    };

    UINT firstMessage;
    UINT lastMessage;
    UINT id;    // WM_COMMAND, WM_NOTIFY: the control, menu or accelerator id; WM_TIMER: the timer id
    UINT code;  // WM_COMMAND, WM_NOTIFY: the notification code, or commandCode; WM_TIMER: timerCode
    LRESULT (*invoke)(CWnd& window, UINT message, WPARAM wParam, LPARAM lParam);

    // Whether this entry takes the message.
    bool Takes(UINT message, WPARAM wParam, LPARAM lParam) const;
};

struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
    size_t count;

    constexpr MessageMap(const MessageMap* baseMap, std::initializer_list<MessageMapEntry> table)
        : base(baseMap), entries(table.begin()), count(table.size())
    {
    }
    constexpr MessageMap(const MessageMap* baseMap) : base(baseMap), entries(nullptr), count(0) {}
};

namespace Map {

// Mouse coordinates are signed 16-bit values: left of or above the window they are negative.
constexpr int XOf(LPARAM lParam) { return static_cast<short>(LOWORD(lParam)); }
constexpr int YOf(LPARAM lParam) { return static_cast<short>(HIWORD(lParam)); }

template <class>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
    using Class = C;
};
template <auto Handler>
using ClassOf = typename MemberOf<decltype(Handler)>::Class;

template <auto Handler>
ClassOf<Handler>& Target(CWnd& window)
{
    return static_cast<ClassOf<Handler>&>(window);
}

// The framework's processing of the message being handled (CWnd::Default).
LRESULT DefaultOf(CWnd& window);

}  // namespace Map

// The base of every class with a message map: `Window`, derived from
// `Base`, inherits from CMapped<Window, Base> and defines its table as
//
//     class CNoteDlg : public CMapped<CNoteDlg, CPaperDlg> {
//     public:
//         static const MessageEntries messageEntries;
//     ...
//     const CNoteDlg::MessageEntries CNoteDlg::messageEntries = {
//         Command<&CNoteDlg::OnDelete>(IDC_NOTE_DELETE),
//         Timer<&CNoteDlg::OnTimer>(CNoteDlg::connectionTimerId),
//     };
//
// The map names the base class's map, so lookup walks from the most derived
// class to CWnd. Each entry template takes only a handler of `Window` or of
// a class it derives from: a handler of another class does not compile.
template <class Window, class Base>
class CMapped : public Base {
public:
    using Base::Base;

    static const MessageMap* ClassMessageMap()
    {
        static const MessageMap map{Base::ClassMessageMap(), Window::messageEntries};
        return &map;
    }

protected:
    using MessageEntries = std::initializer_list<MessageMapEntry>;

    const MessageMap* GetMessageMap() const override { return ClassMessageMap(); }

    template <auto Handler>
    static constexpr void CheckHandler()
    {
        static_assert(std::is_base_of_v<Map::ClassOf<Handler>, Window>,
                      "a message map takes only handlers of its own class or of a base class");
    }

    // A command: a menu entry, an accelerator or a button click (BN_CLICKED).
    // void Handler()
    template <auto Handler>
    static constexpr MessageMapEntry Command(UINT id)
    {
        CheckHandler<Handler>();
        return {WM_COMMAND, WM_COMMAND, id, MessageMapEntry::commandCode,
                [](CWnd& w, UINT, WPARAM, LPARAM) -> LRESULT {
                    (Map::Target<Handler>(w).*Handler)();
                    return 0;
                }};
    }

    // A notification that control `id` sends with WM_COMMAND (EN_CHANGE,
    // CBN_SELCHANGE, ...): void Handler()
    template <auto Handler>
    static constexpr MessageMapEntry CommandNotify(UINT id, UINT code)
    {
        CheckHandler<Handler>();
        return {WM_COMMAND, WM_COMMAND, id, code, [](CWnd& w, UINT, WPARAM, LPARAM) -> LRESULT {
                    (Map::Target<Handler>(w).*Handler)();
                    return 0;
                }};
    }

    // A WM_NOTIFY notification of control `id`: LRESULT Handler(NMHDR* header)
    template <auto Handler>
    static constexpr MessageMapEntry Notify(UINT id, UINT code)
    {
        CheckHandler<Handler>();
        return {WM_NOTIFY, WM_NOTIFY, id, code, [](CWnd& w, UINT, WPARAM, LPARAM lParam) -> LRESULT {
                    return (Map::Target<Handler>(w).*Handler)(reinterpret_cast<NMHDR*>(lParam));
                }};
    }

    // WM_TIMER of timer `timerId`: void Handler(). The framework's own
    // processing follows; other timers' messages go past the entry.
    template <auto Handler>
    static constexpr MessageMapEntry Timer(UINT_PTR timerId)
    {
        CheckHandler<Handler>();
        return {WM_TIMER, WM_TIMER, static_cast<UINT>(timerId), MessageMapEntry::timerCode,
                [](CWnd& w, UINT, WPARAM, LPARAM) -> LRESULT {
                    (Map::Target<Handler>(w).*Handler)();
                    return Map::DefaultOf(w);
                }};
    }

    // WM_SIZE: void Handler(UINT sizeType, int clientWidth, int clientHeight)
    // `sizeType` is one of SIZE_RESTORED, SIZE_MINIMIZED, SIZE_MAXIMIZED, ...
    template <auto Handler>
    static constexpr MessageMapEntry Size()
    {
        CheckHandler<Handler>();
        return {WM_SIZE, WM_SIZE, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                    (Map::Target<Handler>(w).*Handler)(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
                    return 0;
                }};
    }

    // Any message by its number: LRESULT Handler(WPARAM wParam, LPARAM lParam)
    template <auto Handler>
    static constexpr MessageMapEntry WindowMessage(UINT message)
    {
        CheckHandler<Handler>();
        return {message, message, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                    return (Map::Target<Handler>(w).*Handler)(wParam, lParam);
                }};
    }

    // WM_MOUSEMOVE: void Handler(UINT keyFlags, POINT point)
    // The point is in client coordinates, each coordinate a signed 16-bit value.
    template <auto Handler>
    static constexpr MessageMapEntry MouseMove()
    {
        CheckHandler<Handler>();
        return {WM_MOUSEMOVE, WM_MOUSEMOVE, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                    const POINT point{Map::XOf(lParam), Map::YOf(lParam)};
                    (Map::Target<Handler>(w).*Handler)(static_cast<UINT>(wParam), point);
                    return 0;
                }};
    }

    // The WM_CTLCOLOR family: HBRUSH Handler(HDC dc, HWND control, UINT kind)
    // `kind` is one of the CTLCOLOR_ values (CTLCOLOR_EDIT, CTLCOLOR_DLG, ...).
    template <auto Handler>
    static constexpr MessageMapEntry CtlColor()
    {
        CheckHandler<Handler>();
        return {WM_CTLCOLORMSGBOX, WM_CTLCOLORSTATIC, 0, 0,
                [](CWnd& w, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                    const HBRUSH brush = (Map::Target<Handler>(w).*Handler)(
                        reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message - WM_CTLCOLORMSGBOX);
                    return reinterpret_cast<LRESULT>(brush);
                }};
    }
};
