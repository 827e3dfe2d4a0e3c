// The two broadcasts: the message file's text, behind a personal greeting,
// to every friend ("遍发好友") or to every group chat ("遍发群").
#pragma once

class wxCommandEvent;  // the click handlers never read their event

namespace tavrin {

enum class BroadcastAudience { Friends, GroupChats };

// One whole broadcast on the calling thread, paced half a second a send.
// Writes its trace to standard output and the log; a failure raised by the
// client or the message file ends it at that point.
void broadcast(BroadcastAudience audience);

// Click handler of "遍发好友".
void Buta2(wxCommandEvent& event);

// Click handler of "遍发群".
void Buta3(wxCommandEvent& event);

}  // namespace tavrin
