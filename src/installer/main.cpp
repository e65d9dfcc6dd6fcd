#include "installer/InstallerApp.h"

int main(int argc, char **argv)
{
    return halden::installer::runInstallerApp(argc, argv);
}
