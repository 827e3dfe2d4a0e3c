/*
 * Starts a child by running this same executable again with two environment variables that name
 * the role and its argument. child_role, called while the program starts, reads them; in that
 * child it plays the role and ends the process with ExitProcess(0) before any test runs. kill()
 * ends the child with exit code 1, waits for it to end and closes its handle.
 */
#include "tests/support/child_process.h"

#include <cstdlib>

#include <windows.h>

namespace tavrin::testing {
namespace {

constexpr const wchar_t* kRole = L"TAVRIN_TEST_CHILD_ROLE";
constexpr const wchar_t* kArgument = L"TAVRIN_TEST_CHILD_ARGUMENT";

std::wstring wide(const std::string& text)
{
    // The first call with no buffer returns the length needed in wide characters and the second
    // fills it; empty text gives an empty result.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string variable(const wchar_t* name)
{
    // 32768 wide characters is the largest value a variable can hold. A result of 0 (unset) or one
    // at least that large (too long for the buffer) both give "".
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    if (n == 0 || n >= 32768)
        return "";
    const int size = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), out.data(), size, nullptr, nullptr);
    return out;
}

}  // namespace

bool child_role(const std::string& name, ChildRole role)
{
    if (variable(kRole) == name) {
        role(variable(kArgument));
        ExitProcess(0);
    }
    return true;
}

ChildProcess::ChildProcess(const std::string& name, const std::string& argument)
{
    wchar_t program[32768];
    if (!GetModuleFileNameW(nullptr, program, 32768))
        return;
    // The command line is only the quoted program path; the role and argument reach the child
    // through its environment.
    std::wstring command = std::wstring(L"\"") + program + L"\"";
    // The child is started with these and keeps them; this process drops
    // them again at once.
    SetEnvironmentVariableW(kRole, wide(name).c_str());
    SetEnvironmentVariableW(kArgument, wide(argument).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With a null environment the child inherits this process's current one, including the two
    // variables just set. FALSE keeps this process's handles from passing to the child.
    started_ = CreateProcessW(program, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
    SetEnvironmentVariableW(kRole, nullptr);
    SetEnvironmentVariableW(kArgument, nullptr);
    if (!started_)
        return;
    // Only the process handle is needed, and it is stored as an integer in process_ so that kill()
    // can use it.
    CloseHandle(process.hThread);
    process_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

void ChildProcess::kill()
{
    if (!started_)
        return;
    HANDLE process = reinterpret_cast<HANDLE>(process_);
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    started_ = false;
}

}  // namespace tavrin::testing
