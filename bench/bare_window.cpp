// The yardstick for start-up and memory: the program's window built bare.
// The same frame, title, size and style, the four buttons with their labels
// in their row, and the text area holding the message file's text, laid out
// as the program lays them out; no chat client, no commands, no icon.
#include <fstream>
#include <iterator>
#include <string>

#include <wx/wx.h>

class BareApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8("Tavrin微信机器人"), wxDefaultPosition,
                                  wxSize(420, 350));
        auto* panel = new wxPanel(frame);
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        for (const char* label : {"自动回复", "遍发好友", "遍发群", "退出"})
            row->Add(new wxButton(panel, wxID_ANY, wxString::FromUTF8(label)), 1, wxEXPAND | wxALL, 5);
        auto* text = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(row, 1, wxEXPAND | wxALL, 5);
        column->Add(text, 5, wxEXPAND | wxALL, 5);
        panel->SetSizer(column);
        frame->SetWindowStyle(wxCAPTION);
        frame->Centre();
        std::ifstream in("mobrek.txt", std::ios::binary);
        text->SetValue(wxString::FromUTF8(std::string(std::istreambuf_iterator<char>(in), {})));
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(BareApp);
