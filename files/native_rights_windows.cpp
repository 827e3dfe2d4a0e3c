/*
 * Finds out who the process runs as, builds the owner-only security attributes for the files it
 * creates, and judges whether an open file's owner and access list let anyone else in.
 * current_user reads the token once and keeps it for the process. owner_only and judge_rights both
 * work from that SID, so when it is null, owner_only returns null and judge_rights treats every
 * file as another's. account_name and narrow turn SIDs and wide strings into the UTF-8 text that
 * judge_rights puts in not_ours_alone.
 */
#include "files/native_rights_windows.h"

#include <aclapi.h>
#include <sddl.h>

namespace tavrin::native {
namespace {

std::string account_name(PSID sid)
{
    // The buffers are fixed at 256 characters. When the lookup fails or gives an empty name, the
    // SID's string form is used instead, and the generic words only when that fails too.
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) && name[0])
        return narrow(name);
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is freed once it has been
    // copied into out.
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return "an unknown account";
    std::string out = narrow(text);
    LocalFree(text);
    return out;
}

// Those who may read any file anyway, as root may on Linux.
bool sees_everything(PSID sid)
{
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

}  // namespace

// The current user, as the process's token names it.
PSID current_user()
{
    // This runs once, on the first call. The TOKEN_USER bytes stay in this static string, so the
    // returned SID stays valid for the whole process. An empty buffer means the token could not be
    // read.
    static const std::string token_user = [] {
        std::string buffer;
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            // This first call only asks for the size, so it is expected to fail.
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            buffer.resize(size);
            if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
                buffer.clear();
            CloseHandle(token);
        }
        return buffer;
    }();
    return token_user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

// Owned by the current user, who alone may do anything with it, and
// nothing handed down from the folder: the rights of a new file of ours.
SECURITY_ATTRIBUTES* owner_only()
{
    static SECURITY_ATTRIBUTES attributes = [] {
        SECURITY_ATTRIBUTES made{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        LPWSTR user = nullptr;
        if (current_user() && ConvertSidToStringSidW(current_user(), &user)) {
            // The owner is the user, and P protects the DACL so that no entry is inherited from
            // the folder. Its single entry allows the user full access (FA).
            const std::wstring sddl = std::wstring(L"O:") + user + L"D:P(A;;FA;;;" + user + L")";
            LocalFree(user);
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                     nullptr))
                made.lpSecurityDescriptor = descriptor;  // kept for the life of the process
        }
        return made;
    }();
    // This is null when the descriptor could not be built, for any reason. Every caller gets the
    // same static struct, so changing it through the pointer would change it for later calls too.
    return attributes.lpSecurityDescriptor ? &attributes : nullptr;
}

// Why someone else could read or change the file: its owner, then every
// entry of its access list that lets another in.
void judge_rights(HANDLE handle, FileInfo& out)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // owner and dacl point into descriptor, which GetSecurityInfo allocates, so they are used only
    // before the LocalFree at the end.
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        out.not_ours_alone = "its owner and rights cannot be read";
        return;
    }
    PSID me = current_user();
    // A missing owner, or a current user that could not be read, counts as a file of another; with
    // no owner the name given is "nobody".
    if (!owner || !me || !EqualSid(owner, me)) {
        out.owned_by_another = true;
        out.not_ours_alone = "it belongs to another user (" + (owner ? account_name(owner) : "nobody") + ")";
    } else if (!dacl) {
        // Under Windows rules a null DACL grants everyone full access, while an empty one grants
        // nobody any.
        out.not_ours_alone = "others may read or change it (it has no access list)";
    } else {
        constexpr DWORD kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
        constexpr DWORD kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC
                                  | WRITE_OWNER;
        // The loop stops at the first entry that lets another in, because only one reason is kept;
        // this relies on not_ours_alone starting empty.
        for (DWORD i = 0; i < dacl->AceCount && out.not_ours_alone.empty(); ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry))
                continue;
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            // Deny entries cannot let anyone in, and inherit-only entries apply to children, not
            // to this file.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
                continue;
            auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
            PSID sid = reinterpret_cast<PSID>(&allowed->SidStart);
            if (EqualSid(sid, me) || sees_everything(sid))
                continue;
            // For example, an entry for another account with FILE_READ_DATA alone gives read true
            // and change false, so the text ends "may read it)".
            const bool read = allowed->Mask & kRead;
            const bool change = allowed->Mask & kChange;
            if (read || change)
                out.not_ours_alone = "others may read or change it (" + account_name(sid) + " may "
                                     + (read && change ? "read and change" : read ? "read" : "change") + " it)";
        }
    }
    LocalFree(descriptor);
}

std::string narrow(const wchar_t* text)
{
    // With -1 the length counts the terminating null, so n is 1 for an empty string and 0 on
    // failure, and both give an empty result. For example, L"ab" gives n = 3, and resizing to 2
    // drops the null.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return "";
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

}  // namespace tavrin::native
