#include "NoteList.h"

#include <memory>

#include "NoteDlg.h"
#include "NoteText.h"
#include "resource.h"

CNoteList::CNoteList(CServerSocket& connection) : connection_(connection) {}

CNoteList::~CNoteList()
{
    RemoveAllNotes();
}

int CNoteList::HasNote(std::int32_t id) const
{
    for (const CNoteDlg& note : notes_) {
        if (note.id == id) return 1;
    }
    return 0;
}

CNoteDlg& CNoteList::ShowNewNote(const Message& message)
{
    auto made = std::make_unique<CNoteDlg>(connection_, *this);
    made->received = message.received;
    made->sender = message.sender;
    made->text = NoteTextOf(message.text);
    made->id = message.id;
    // In the list before its window exists, so that its buttons find it there.
    CNoteDlg& note = *notes_.AddTail(std::move(made));
    // Each note is a top-level window of its own; its set-up places and
    // shows it.
    note.Create(IDD_NOTE, nullptr);
    note.ShowWindow(SW_SHOWNA);
    note.UpdateWindow();
    return note;
}

void CNoteList::RemoveNote(CNoteDlg* note)
{
    if (std::unique_ptr<CNoteDlg> removed = notes_.Remove(note)) removed->DestroyWindow();
}

void CNoteList::RemoveAllNotes()
{
    while (std::unique_ptr<CNoteDlg> head = notes_.RemoveHead()) head->DestroyWindow();
}

int CNoteList::NextCascadeStep()
{
    if (++noteCount_ > 100) noteCount_ = 0;
    return noteCount_;
}
