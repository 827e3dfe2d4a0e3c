// The one window and its controls, process-wide, and the exit command.
#pragma once

#include <wx/wx.h>

namespace tavrin {

// Created by build_main_window; the frame owns the panel, the panel owns
// the rest. `frame` and `content` are what the commands reach for. The
// buttons are but1 … but4 from left to right; each one's click handler is
// Buta1 … Buta4 of the same number.
extern wxFrame* frame;
extern wxPanel* panel;
extern wxButton* but1;  // "自动回复"
extern wxButton* but2;  // "遍发好友"
extern wxButton* but3;  // "遍发群"
extern wxButton* but4;  // "退出"
extern wxTextCtrl* content;  // the broadcast text, then the activity log
extern wxBoxSizer* sBox;     // the row of buttons
extern wxBoxSizer* vBox;     // the row above the log

inline constexpr const char* kWindowTitle = "Tavrin微信机器人";
inline constexpr const char* kIconFile = "favicon.ico";

// Builds the window (hidden), binds the buttons, sets the icon and centres
// it. A missing or broken icon leaves the default one and a warning on
// standard error.
void build_main_window();

// Click handler of "退出" (but4).
void Buta4(wxCommandEvent& event);

}  // namespace tavrin
