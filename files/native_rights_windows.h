// The rights part of the Windows file calls (native_file_windows.cpp):
// the current user, the access list of a new file of ours, and what the
// owner and the access list of a file tell. Windows only.
#pragma once

#include <string>

#include <windows.h>

#include "files/native_file.h"

namespace tavrin::native {

// The current user, as the process's token names it; null when it cannot be
// read.
PSID current_user();

// Owned by the current user, who alone may do anything with it, and nothing
// handed down from the folder: the rights of a new file of ours. Null when
// they cannot be made.
SECURITY_ATTRIBUTES* owner_only();

// Sets out.owned_by_another and out.not_ours_alone from the file's owner and
// every entry of its access list that lets another in.
void judge_rights(HANDLE handle, FileInfo& out);

// Wide characters to UTF-8.
std::string narrow(const wchar_t* text);

}  // namespace tavrin::native
