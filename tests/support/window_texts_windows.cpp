// window-texts.exe: what Windows itself holds of the windows on the screen,
// for the tests that drive a Windows program under Wine and must read what a
// person reads there. One JSON object a line for each visible top-level
// window: its class, title, Windows process id, the whole window and its
// client area in screen coordinates, and its child windows (controls) with their class, text (as
// WM_GETTEXT gives it: the log's text as the log holds it) and place on the
// screen.
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include <nlohmann/json.hpp>

namespace {

std::string utf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

std::string class_of(HWND window)
{
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return utf8(name);
}

// Asked of the window's own thread, which may belong to another process (a
// hung one answers nothing within the time).
std::string text_of(HWND window)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                             5000, &copied))
        return {};
    text.resize(copied);
    return utf8(text);
}

BOOL CALLBACK add_child(HWND child, LPARAM into)
{
    auto& children = *reinterpret_cast<nlohmann::json*>(into);
    RECT rect{};
    GetWindowRect(child, &rect);
    children.push_back({{"class", class_of(child)}, {"text", text_of(child)},
                        {"visible", IsWindowVisible(child) != FALSE},
                        {"rect", {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top}}});
    return TRUE;
}

BOOL CALLBACK print_window(HWND window, LPARAM)
{
    if (!IsWindowVisible(window)) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    RECT whole{};
    GetWindowRect(window, &whole);
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    nlohmann::json children = nlohmann::json::array();
    EnumChildWindows(window, add_child, reinterpret_cast<LPARAM>(&children));
    const nlohmann::json line = {{"class", class_of(window)}, {"title", text_of(window)}, {"pid", pid},
                                 {"rect", {whole.left, whole.top, whole.right - whole.left, whole.bottom - whole.top}},
                                 {"client", {origin.x, origin.y, client.right, client.bottom}},
                                 {"children", children}};
    std::printf("%s\n", line.dump().c_str());
    return TRUE;
}

}  // namespace

int main()
{
    EnumWindows(print_window, 0);
    std::fflush(stdout);
    return 0;
}
