// One message the server delivered: what a note shows.
#pragma once

#include <cstdint>

#include "OleDateTime.h"
#include "String.h"

struct Message {
    // The server's message id; a message whose id is on screen already is
    // not shown again.
    std::int32_t id = 0;
    // The sending user's name exactly as the server sent it, trailing
    // blanks included.
    CString sender;
    // Invalid when the server's time stamp was not a date and time.
    COleDateTime received;
    // Everything up to the end of the frame; may hold CR LF line breaks.
    CString text;
};
