#include "lifecycle/HelperApp.h"
#include "window/HelperWindow.h"

int main(int argc, char **argv)
{
    return halden::lifecycle::HelperApp::main(argc, argv, halden::window::runHelperWindow);
}
