#include "app/main_window.h"

#include <filesystem>
#include <iostream>

#include "autoreply/auto_reply.h"
#include "bridge/window_bridge.h"
#include "broadcast/broadcast.h"

namespace tavrin {

wxFrame* frame = nullptr;
wxPanel* panel = nullptr;
wxButton* but1 = nullptr;
wxButton* but2 = nullptr;
wxButton* but3 = nullptr;
wxButton* but4 = nullptr;
wxTextCtrl* content = nullptr;
wxBoxSizer* sBox = nullptr;
wxBoxSizer* vBox = nullptr;

namespace {

void set_icon()
{
    if (!std::filesystem::exists(kIconFile)) {
        std::cerr << "warning: " << kIconFile << " not found; the window keeps the default icon" << std::endl;
        return;
    }
    if (!wxImage::FindHandler(wxBITMAP_TYPE_ICO))
        wxImage::AddHandler(new wxICOHandler);
    wxIcon icon;
    {
        // A broken file would otherwise raise the toolkit's own error dialog.
        wxLogNull quiet;
        icon.LoadFile(kIconFile, wxBITMAP_TYPE_ICO);
    }
    if (!icon.IsOk()) {
        std::cerr << "warning: " << kIconFile << " is not a readable icon; the window keeps the default icon"
                  << std::endl;
        return;
    }
    frame->SetIcon(icon);
}

}  // namespace

void build_main_window()
{
    // Pixels at 96 DPI, scaled to the screen's: at 150 % the window is half as large again.
    frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(kWindowTitle), wxDefaultPosition,
                        wxWindow::FromDIP(wxSize(420, 350), nullptr));
    panel = new wxPanel(frame);

    but1 = new wxButton(panel, wxID_ANY, wxString::FromUTF8("自动回复"));
    but2 = new wxButton(panel, wxID_ANY, wxString::FromUTF8("遍发好友"));
    but3 = new wxButton(panel, wxID_ANY, wxString::FromUTF8("遍发群"));
    but4 = new wxButton(panel, wxID_ANY, wxString::FromUTF8("退出"));

    but1->Bind(wxEVT_BUTTON, Buta1);
    but2->Bind(wxEVT_BUTTON, Buta2);
    but3->Bind(wxEVT_BUTTON, Buta3);
    but4->Bind(wxEVT_BUTTON, Buta4);

    content = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);

    sBox = new wxBoxSizer(wxHORIZONTAL);
    vBox = new wxBoxSizer(wxVERTICAL);
    const int border = panel->FromDIP(5);
    for (wxButton* button : {but1, but2, but3, but4})
        sBox->Add(button, 1, wxEXPAND | wxALL, border);
    vBox->Add(sBox, 1, wxEXPAND | wxALL, border);
    vBox->Add(content, 5, wxEXPAND | wxALL, border);
    panel->SetSizer(vBox);

    set_icon();

    // Set after creation, on top of the default frame style; the exit
    // button works whatever decorations the window manager then shows.
    frame->SetWindowStyle(wxCAPTION);
    frame->Centre();
}

void Buta4(wxCommandEvent&)
{
    append_log("\n 退出");
    pause_half_second();
    frame->Close(true);
    frame->Destroy();
}

}  // namespace tavrin
