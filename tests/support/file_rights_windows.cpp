#include "tests/support/file_rights.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

namespace tavrin::testing {
namespace {

std::wstring wide(const std::string& text)
{
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::wstring my_sid()
{
    HANDLE token = nullptr;
    std::wstring out;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return out;
    char buffer[256];
    DWORD size = 0;
    LPWSTR text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

// Sets the parts of `sddl` that `what` names on the file.
bool set_security(const std::string& path, const std::wstring& sddl, SECURITY_INFORMATION what)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    std::wstring name = wide(path);
    const bool ok = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr)
                    == ERROR_SUCCESS;
    LocalFree(descriptor);
    return ok;
}

// Lets the process set an owner other than its user, where it may at all.
bool may_restore()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return false;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    bool ok = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &privileges.Privileges[0].Luid)
              && AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr)
              && GetLastError() == ERROR_SUCCESS;
    CloseHandle(token);
    return ok;
}

}  // namespace

std::string give_rights(const std::string& path, Rights rights)
{
    const std::wstring me = L"(A;;FA;;;" + my_sid() + L")";
    std::wstring others;
    std::string words;
    switch (rights) {
    case Rights::OwnerOnly:
    case Rights::OwnerMayRun: break;
    case Rights::ReadableByAll:
        others = L"(A;;FR;;;WD)";
        words = "others may read or change it (Everyone may read it)";
        break;
    case Rights::ReadableByTheGroup:
        others = L"(A;;FR;;;BU)";
        words = "others may read or change it (Users may read it)";
        break;
    case Rights::WritableByTheGroup:
        others = L"(A;;FW;;;BU)";
        words = "others may read or change it (Users may change it)";
        break;
    }
    if (!set_security(path, L"D:P" + me + others, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION))
        return "cannot set the access list";
    return words;
}

std::optional<std::string> give_to_another_user(const std::string& path)
{
    // An account of no one on this machine.
    const std::wstring stranger = L"S-1-5-21-1004336348-1177238915-682003330-1042";
    may_restore();
    if (!set_security(path, L"O:" + stranger, OWNER_SECURITY_INFORMATION))
        return std::nullopt;
    return "it belongs to another user (S-1-5-21-1004336348-1177238915-682003330-1042)";
}

bool is_owner_only(const std::string& path)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return false;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    LPWSTR owner_text = nullptr;
    bool ok = owner && ConvertSidToStringSidW(owner, &owner_text) && owner_text == my_sid() && dacl
              && (control & SE_DACL_PROTECTED) && dacl->AceCount == 1;
    if (owner_text)
        LocalFree(owner_text);
    void* entry = nullptr;
    if (ok && GetAce(dacl, 0, &entry)) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        ok = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&allowed->SidStart, owner);
    }
    LocalFree(descriptor);
    return ok;
}

bool make_symbolic_link(const std::string& target, const std::string& link)
{
    // Allowed without privileges where developer mode is on.
    constexpr DWORD kUnprivileged = 0x2;
    return CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), kUnprivileged)
           || CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), 0);
}

bool make_pipe(const std::string&) { return false; }

std::string file_identity(const std::string& path)
{
    HANDLE handle = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return "none";
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":"
           + std::to_string(info.nFileIndexLow);
}

std::optional<std::string> in_read_only_folder(const std::string&, const std::function<std::string()>&)
{
    return std::nullopt;
}

// Rights that keep this user out are not a case a test can make here: the
// user of a test may be an administrator, and Wine keeps no one out.
std::optional<std::string> as_plain_user_where_possible(const std::string&, const std::function<std::string()>&)
{
    return std::nullopt;
}

}  // namespace tavrin::testing
