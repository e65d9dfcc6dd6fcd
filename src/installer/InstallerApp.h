#pragma once
// The installer's entry: "-silent" as the first argument installs without a window (after a
// pause), anything else opens the installer window. Returns the process exit status.

#include "installer/InstallerActions.h"

#include <chrono>

namespace halden::installer {

// Reads the settings once (Settings::fromEnvironment) and hands them to the actions.
int runInstallerApp(int argc, char **argv);

// Silent mode after the QCoreApplication exists: pause, install, report. 0 on success, else 1.
int runSilent(const InstallerActions &actions, std::chrono::milliseconds pause);

} // namespace halden::installer
