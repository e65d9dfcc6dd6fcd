#pragma once
// What screen readers get for our panels, which Qt Quick 6.4 leaves unnamed and without the
// modal state: a popup whose `accessibleName` property is set shows as a dialog of that name,
// modal while the popup is, holding the popup's content.

namespace halden::window {

// Installs the interface factory once per process; call before the first window shows.
void installAccessiblePopups();

} // namespace halden::window
