// The file calls on Windows: wide paths, handles, an access list for the
// current user alone, MoveFileExW written through, LockFileEx.
#include "files/native_file.h"

#include <cerrno>
#include <cstring>

#include <windows.h>
#include <aclapi.h>

#include "files/native_rights_windows.h"

namespace tavrin::native {
namespace {

// Others may read, write, delete or rename the file while it is open here, so an open handle
// stands in nobody's way, as on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Folders open too (then seen for what they are), never a link's target.
constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// UTF-8 to the system's wide characters; bytes that are not UTF-8 give a
// path that names nothing.
std::wstring wide(const std::string& text)
{
    // Empty input is handled apart, since MultiByteToWideChar fails on a length of zero.
    if (text.empty())
        return L"";
    const int size = static_cast<int>(text.size());
    // The first call, with no buffer, asks only for the length; MB_ERR_INVALID_CHARS makes bytes
    // that are not UTF-8 fail instead of being replaced.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    // "?" may not stand in a Windows file name, so every call given this path fails.
    if (n <= 0)
        return L"?";
    // The size from the first call fits exactly; the input has no terminator counted, and out gets
    // none.
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
    return out;
}

// The nearest errno of a Windows error, so that what it means and what its
// words say is the same as on Linux.
int errno_of(DWORD error)
{
    // Many errors map to one errno and any not listed becomes EIO, so callers that look for a
    // particular errno see only these.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295:  // ERROR_DISK_QUOTA_EXCEEDED, which the headers here lack
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    // LockFileEx with LOCKFILE_FAIL_IMMEDIATELY reports a held lock this way; as EWOULDBLOCK it
    // matches what FolderLock::take looks for.
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    // As ELOOP the lock code treats it like a link in the lock's place and tries to take that
    // place back.
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    default: return EIO;
    }
}

// GetLastError is read straight after the failed call, before anything else can reset it.
int last_error() { return errno_of(GetLastError()); }

// File keeps the HANDLE as an intptr_t; INVALID_HANDLE_VALUE is -1, the same value as File::kNone.
HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.handle()); }

int opened(HANDLE handle, File& out)
{
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    out = File(reinterpret_cast<std::intptr_t>(handle));
    return 0;
}

}  // namespace

int File::close()
{
    if (handle_ == kNone)
        return 0;
    // handle_ is cleared whatever CloseHandle returns, so the destructor never closes it twice.
    const BOOL ok = CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = kNone;
    return ok ? 0 : last_error();
}

int open_to_read(const std::string& path, bool follow_links, File& out)
{
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so info_of can see it is not plain;
    // without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target.
    const DWORD flags = follow_links ? FILE_FLAG_BACKUP_SEMANTICS : kNoFollow;
    return opened(CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr), out);
}

int open_to_write(const std::string& path, File& out)
{
    // Writers are not shared with, so no other handle may open it to write while this one is open;
    // FILE_SHARE_DELETE still lets it be renamed or replaced.
    return opened(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, kNoFollow, nullptr),
                  out);
}

int create_owner_only(const std::string& path, File& out)
{
    // Without the attributes owner_only gives, the file is not made at all and the call answers
    // EACCES.
    SECURITY_ATTRIBUTES* rights = owner_only();
    if (!rights)
        return EACCES;
    // CREATE_NEW fails on an existing name with ERROR_FILE_EXISTS, mapped to EEXIST, on which the
    // temporary-name loop in take_back tries another name.
    return opened(CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, rights, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr),
                  out);
}

int open_lock_file(const std::string& path, File& out)
{
    const std::wstring name = wide(path);
    SECURITY_ATTRIBUTES* rights = owner_only();
    if (!rights)
        return EACCES;
    // OPEN_ALWAYS opens the file there or creates it; the access list in rights applies only to a
    // file it creates.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, rights, OPEN_ALWAYS, kNoFollow,
                                nullptr);
    // Only access denied falls back to reading: a folder that may not be written refuses the
    // create but still opens a lock file made before.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        // A lock needs no right to write: one made before serves.
        handle = CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, kNoFollow, nullptr);
        // With no file to fall back on, the first refusal stands, so problem_of reads it as
        // ReadOnly.
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND)
            return EACCES;
    }
    return opened(handle, out);
}

int info_of(const File& file, FileInfo& out, bool with_rights)
{
    // Cleared before the call, so a failure leaves an empty FileInfo.
    out = FileInfo{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(file), &info))
        return last_error();
    // Plain means a disk file that is neither a folder nor a reparse point; a pipe or a device has
    // another file type.
    out.plain = GetFileType(handle_of(file)) == FILE_TYPE_DISK
                && !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    out.size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // A FILETIME counts 100 ns from 1601.
    const unsigned long long written = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32)
                                       | info.ftLastWriteTime.dwLowDateTime;
    // Whole seconds from 1601, less the 11644473600 seconds between 1601 and 1970; a FILETIME of
    // 116444736000000000 gives 0.
    out.modified = static_cast<long long>(written / 10000000ULL) - 11644473600LL;
    if (with_rights)
        judge_rights(handle_of(file), out);
    return 0;
}

int read_some(const File& file, char* buffer, std::size_t size, std::size_t& got)
{
    DWORD n = 0;
    // ReadFile takes a DWORD count; capped at 1 << 30 bytes, a larger request is just a short
    // read, as read() may be.
    const DWORD wanted = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
    if (!ReadFile(handle_of(file), buffer, wanted, &n, nullptr))
        return last_error();
    got = n;
    return 0;
}

int append_all(const File& file, const std::string& data)
{
    LARGE_INTEGER zero{};
    // The handle has no append mode, so the position is moved to the end before each call's
    // writes.
    if (!SetFilePointerEx(handle_of(file), zero, nullptr, FILE_END))
        return last_error();
    size_t done = 0;
    while (done < data.size()) {
        const size_t left = data.size() - done;
        DWORD n = 0;
        // Written in pieces of at most 1 << 30 bytes so that each count fits a DWORD.
        if (!WriteFile(handle_of(file), data.data() + done, static_cast<DWORD>(left < (1u << 30) ? left : (1u << 30)),
                       &n, nullptr))
            return last_error();
        // A write that takes no byte would loop forever; it ends as EIO.
        if (n == 0)
            return EIO;
        done += n;
    }
    return 0;
}

int sync(const File& file) { return FlushFileBuffers(handle_of(file)) ? 0 : last_error(); }

int truncate(const File& file, unsigned long long size)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends the file at the current position, so the pointer goes to size
    // first and stays there afterwards.
    if (!SetFilePointerEx(handle_of(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_of(file)))
        return last_error();
    return 0;
}

int try_lock(const File& file)
{
    OVERLAPPED at{};
    // One byte at offset 0 is locked exclusively; every copy locks that same byte, and the lock
    // goes when the handle is closed or the process ends.
    if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return 0;
    return last_error();
}

bool is_same_file(const File& file, const std::string& path)
{
    // Opened without following a link, so a link at the path is compared as itself;
    // FILE_READ_ATTRIBUTES is all GetFileInformationByHandle needs.
    HANDLE named = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kNoFollow,
                               nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION open_one{}, other{};
    // Volume serial number and file index together name one file, as device and inode do on Linux.
    const bool same = GetFileInformationByHandle(handle_of(file), &open_one)
                      && GetFileInformationByHandle(named, &other)
                      && open_one.dwVolumeSerialNumber == other.dwVolumeSerialNumber
                      && open_one.nFileIndexHigh == other.nFileIndexHigh && open_one.nFileIndexLow == other.nFileIndexLow;
    CloseHandle(named);
    return same;
}

int replace(const std::string& from, const std::string& to)
{
    // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk, which is why
    // sync_folder_of has nothing to do here.
    if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return 0;
    const int error_number = last_error();
    // A folder in the file's place is refused as access denied, which would
    // read as a folder that may not be written; Linux says EISDIR.
    const DWORD attributes = GetFileAttributesW(wide(to).c_str());
    if (error_number == EACCES && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EISDIR;
    return error_number;
}

int sync_folder_of(const std::string&) { return 0; }

int remove(const std::string& path) { return DeleteFileW(wide(path).c_str()) ? 0 : last_error(); }

int names_in_folder(const std::string& folder, std::vector<std::string>& out)
{
    WIN32_FIND_DATAW found{};
    // The pattern folder\* matches every entry; FindFirstFileW already returns the first, hence
    // the do-while.
    HANDLE search = FindFirstFileW((wide(folder) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return last_error();
    do {
        const std::string name = narrow(found.cFileName);
        if (name != "." && name != "..")
            out.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return 0;
}

bool remove_if_own_plain_file(const std::string& path)
{
    // DELETE lets the same handle mark the file for removal, and READ_CONTROL lets info_of read
    // its owner from the access list.
    HANDLE handle = CreateFileW(wide(path).c_str(), READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                OPEN_EXISTING, kNoFollow, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // File closes the handle on every return; that close is also when a marked file goes.
    File file(reinterpret_cast<std::intptr_t>(handle));
    FileInfo info;
    if (info_of(file, info) != 0 || !info.plain || info.owned_by_another)
        return false;
    // Removed through the handle that was judged, not by its name again.
    FILE_DISPOSITION_INFO disposition{TRUE};
    // The mark removes the file when its last handle closes, here when file goes out of scope.
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

bool folder_of_is_ours(const std::string& path)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring folder = wide(folder_of(path));
    // Only the owner is asked for; owner points into descriptor, which is freed once they are
    // compared.
    if (GetNamedSecurityInfoW(folder.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    // A null owner or a null current_user() counts as not ours.
    const bool ours = owner && current_user() && EqualSid(owner, current_user());
    LocalFree(descriptor);
    return ours;
}

std::string folder_of(const std::string& path)
{
    // Both separators count: "C:\x\lock" gives "C:\x", "C:lock" gives "C:", and "lock" gives ".".
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    // The root of a drive ("C:\"), or of the current one ("\").
    if (slash == 0 || (slash == 2 && path[1] == ':'))
        return path.substr(0, slash + 1);
    // A path ending in a separator gives everything before that separator.
    return path.substr(0, slash);
}

std::string name_in_folder(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    // "C:\x\lock" gives "lock"; a drive-relative "C:lock" is returned whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string error_text(int error_number)
{
    // The C library here has no words for the errnos it never gives.
    switch (error_number) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case ELOOP: return "Too many levels of symbolic links";
    case ENOTSUP: return "Operation not supported";
    // Any other errno is left to the C library's own words.
    default: return std::strerror(error_number);
    }
}

// A mutex of the user's session, taken only by the copies that replace a
// file, each for a moment; one that held it and was killed lets go of it.
ReplaceGuard::ReplaceGuard(const std::string&)
{
    // A named mutex in the session's Local namespace: every copy under this login opens the same
    // one, whatever the folder, since the path is not used.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\tavrin-replace-guard");
    if (!mutex)
        return;
    handle_ = reinterpret_cast<std::intptr_t>(mutex);
    // Waits at most 10 s and on time-out holds nothing; WAIT_ABANDONED means the last owner ended
    // while holding it, and the mutex is this thread's all the same.
    const DWORD waited = WaitForSingleObject(mutex, 10000);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

ReplaceGuard::~ReplaceGuard()
{
    if (handle_ == File::kNone)
        return;
    // Only an owned mutex may be released; one never had is just closed.
    if (held_)
        ReleaseMutex(reinterpret_cast<HANDLE>(handle_));
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace tavrin::native
