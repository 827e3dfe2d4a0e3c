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

// The owner and the access list of the file, as SDDL.
std::wstring security_of(const std::string& path)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring name = wide(path);
    if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor)
        != ERROR_SUCCESS)
        return L"";
    LPWSTR text = nullptr;
    std::wstring out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

// The file made again with the same bytes and the rights `sddl` gives it.
bool make_anew(const std::string& path, const std::wstring& sddl)
{
    const std::wstring name = wide(path);
    std::string bytes;
    HANDLE in = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return false;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    CloseHandle(in);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!DeleteFileW(name.c_str())
        || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                 &attributes.lpSecurityDescriptor, nullptr))
        return false;
    HANDLE out = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
    LocalFree(attributes.lpSecurityDescriptor);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    const bool written = WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(out);
    return written;
}

bool under_wine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace

std::optional<std::string> give_rights(const std::string& path, Rights rights)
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
    if (!make_anew(path, L"O:" + my_sid() + L"D:P" + me + others))
        return std::nullopt;
    // Kept as given? Wine maps the list to a Unix mode and shows that mode
    // as a list of its own, where a group has no place.
    if (others.empty() ? !is_owner_only(path)
                       : security_of(path).find(L";;" + others.substr(others.size() - 4)) == std::wstring::npos)
        return std::nullopt;
    return words;
}

std::optional<std::string> give_to_another_user(const std::string& path)
{
    // An account of no one on this machine.
    const std::wstring stranger = L"S-1-5-21-1004336348-1177238915-682003330-1042";
    may_restore();
    if (!set_security(path, L"O:" + stranger, OWNER_SECURITY_INFORMATION))
        return std::nullopt;
    if (security_of(path).rfind(L"O:" + stranger, 0) != 0)
        return std::nullopt;
    return "it belongs to another user (S-1-5-21-1004336348-1177238915-682003330-1042)";
}

void create_files_as_usual() {}

bool is_owner_only(const std::string& path)
{
    const std::wstring me = my_sid();
    const std::wstring kept = security_of(path);
    if (under_wine())
        return kept == L"O:" + me + L"D:(A;;FA;;;SY)(A;;FA;;;" + me + L")";
    return kept == L"O:" + me + L"D:P(A;;FA;;;" + me + L")";
}

bool make_symbolic_link(const std::string& target, const std::string& link)
{
    // Allowed without privileges where developer mode is on.
    constexpr DWORD kUnprivileged = 0x2;
    const std::wstring name = wide(link);
    if (!CreateSymbolicLinkW(name.c_str(), wide(target).c_str(), kUnprivileged)
        && !CreateSymbolicLinkW(name.c_str(), wide(target).c_str(), 0))
        return false;
    // Wine says yes and makes a plain empty file.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    DeleteFileW(name.c_str());
    return false;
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

// A file-size limit has no counterpart here, and a full disk is not a case
// a test can make of its machine.
bool with_files_limited_to(unsigned long, const std::function<void()>&)
{
    return false;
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
