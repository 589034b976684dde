// Message maps: per class, a constant table that ties a window message (or a
// command from a control, menu or accelerator) to a member function.
//
// Each entry is made by a template below that knows the message's
// parameters, so a handler has a typed signature and the parameters are
// cracked in exactly one place. A class's table names its base class's
// table; lookup walks from the most derived class to CWnd.
#pragma once

#include <windows.h>

class CWnd;

struct MessageMapEntry {
    // What a WM_COMMAND or WM_NOTIFY entry takes besides its id.
    enum Code : UINT {
        // a menu entry, an accelerator or a button click (BN_CLICKED)
        commandCode = 0xFFFFFFFF,
    };

    UINT firstMessage;
    UINT lastMessage;
    UINT id;    // WM_COMMAND, WM_NOTIFY: the control, menu or accelerator id
    UINT code;  // WM_COMMAND, WM_NOTIFY: the notification code, or commandCode
    LRESULT (*invoke)(CWnd& window, UINT message, WPARAM wParam, LPARAM lParam);

    // Whether this entry takes the message.
    bool Takes(UINT message, WPARAM wParam, LPARAM lParam) const;
};

struct MessageMap {
    const MessageMap* base;
    const MessageMapEntry* entries;
    size_t count;

    template <size_t N>
    constexpr MessageMap(const MessageMap* baseMap, const MessageMapEntry (&table)[N])
        : base(baseMap), entries(table), count(N)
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

// A command: a menu entry, an accelerator or a button click (BN_CLICKED).
// void Handler()
template <auto Handler>
constexpr MessageMapEntry Command(UINT id)
{
    return {WM_COMMAND, WM_COMMAND, id, MessageMapEntry::commandCode, [](CWnd& w, UINT, WPARAM, LPARAM) -> LRESULT {
                (Target<Handler>(w).*Handler)();
                return 0;
            }};
}

// A notification that control `id` sends with WM_COMMAND (EN_CHANGE,
// CBN_SELCHANGE, ...): void Handler()
template <auto Handler>
constexpr MessageMapEntry CommandNotify(UINT id, UINT code)
{
    return {WM_COMMAND, WM_COMMAND, id, code, [](CWnd& w, UINT, WPARAM, LPARAM) -> LRESULT {
                (Target<Handler>(w).*Handler)();
                return 0;
            }};
}

// A WM_NOTIFY notification of control `id`: LRESULT Handler(NMHDR* header)
template <auto Handler>
constexpr MessageMapEntry Notify(UINT id, UINT code)
{
    return {WM_NOTIFY, WM_NOTIFY, id, code, [](CWnd& w, UINT, WPARAM, LPARAM lParam) -> LRESULT {
                return (Target<Handler>(w).*Handler)(reinterpret_cast<NMHDR*>(lParam));
            }};
}

// WM_TIMER: void Handler(UINT_PTR timerId)
template <auto Handler>
constexpr MessageMapEntry Timer()
{
    return {WM_TIMER, WM_TIMER, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM) -> LRESULT {
                (Target<Handler>(w).*Handler)(static_cast<UINT_PTR>(wParam));
                return 0;
            }};
}

// WM_SIZE: void Handler(UINT sizeType, int clientWidth, int clientHeight)
// `sizeType` is one of SIZE_RESTORED, SIZE_MINIMIZED, SIZE_MAXIMIZED, ...
template <auto Handler>
constexpr MessageMapEntry Size()
{
    return {WM_SIZE, WM_SIZE, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                (Target<Handler>(w).*Handler)(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));
                return 0;
            }};
}

// Any message by its number: LRESULT Handler(WPARAM wParam, LPARAM lParam)
template <auto Handler>
constexpr MessageMapEntry Message(UINT message)
{
    return {message, message, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                return (Target<Handler>(w).*Handler)(wParam, lParam);
            }};
}

// WM_MOUSEMOVE: void Handler(UINT keyFlags, POINT point)
// The point is in client coordinates, each coordinate a signed 16-bit value.
template <auto Handler>
constexpr MessageMapEntry MouseMove()
{
    return {WM_MOUSEMOVE, WM_MOUSEMOVE, 0, 0, [](CWnd& w, UINT, WPARAM wParam, LPARAM lParam) -> LRESULT {
                const POINT point{XOf(lParam), YOf(lParam)};
                (Target<Handler>(w).*Handler)(static_cast<UINT>(wParam), point);
                return 0;
            }};
}

// The WM_CTLCOLOR family: HBRUSH Handler(HDC dc, HWND control, UINT kind)
// `kind` is one of the CTLCOLOR_ values (CTLCOLOR_EDIT, CTLCOLOR_DLG, ...).
template <auto Handler>
constexpr MessageMapEntry CtlColor()
{
    return {WM_CTLCOLORMSGBOX, WM_CTLCOLORSTATIC, 0, 0,
            [](CWnd& w, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
                const HBRUSH brush = (Target<Handler>(w).*Handler)(
                    reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam), message - WM_CTLCOLORMSGBOX);
                return reinterpret_cast<LRESULT>(brush);
            }};
}

}  // namespace Map
