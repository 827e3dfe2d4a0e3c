// The yardstick for start-up and memory: a wxWidgets program that shows one
// empty frame of the main window's size and nothing else.
#include <wx/wx.h>

class BareApp : public wxApp {
public:
    bool OnInit() override
    {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "bare frame", wxDefaultPosition, wxSize(420, 350));
        frame->Show();
        return true;
    }
};

wxIMPLEMENT_APP(BareApp);
