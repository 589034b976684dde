// CNoteList: every note on the screen, oldest first. It makes each note
// for a new message, places it at the next cascade position and destroys
// it on request; the main window owns it for the whole run.
#pragma once

#include <cstdint>

#include "Message.h"
#include "ObList.h"

class CNoteDlg;
class CServerSocket;

class CNoteList {
public:
    explicit CNoteList(CServerSocket& connection);
    ~CNoteList();
    CNoteList(const CNoteList&) = delete;
    CNoteList& operator=(const CNoteList&) = delete;

    // Walks the notes, oldest first: for (CNoteDlg& note : noteList). Only
    // RemoveNote and RemoveAllNotes take a note out, destroying its window.
    auto begin() const { return notes_.begin(); }
    auto end() const { return notes_.end(); }
    int GetCount() const { return notes_.GetCount(); }
    bool IsEmpty() const { return notes_.IsEmpty(); }

    int HasNote(std::int32_t id) const;
    // Makes, places and shows a note for a message that is not on screen.
    CNoteDlg& ShowNewNote(const Message& message);
    // Destroys this note; a note that is not in the list is left alone.
    void RemoveNote(CNoteDlg* note);
    // Destroys every note.
    void RemoveAllNotes();

    // The cascade position for the next new note: 1, 2, ... 100, then 0,
    // 1, ... again. Deleting a note never gives its position back.
    int NextCascadeStep();

private:
    CObList<CNoteDlg> notes_;
    CServerSocket& connection_;
    int noteCount_ = 0;
};
