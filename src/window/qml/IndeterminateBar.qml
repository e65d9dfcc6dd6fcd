import QtQuick
import QtQuick.Controls

// A thin indeterminate progress bar: a highlight sweeping along a rounded track. The sweep is
// stepped by a 12 Hz timer that runs only while the bar is shown, so it never renders faster
// than the display and costs nothing when hidden.
ProgressBar {
    id: control

    indeterminate: true
    padding: 0
    implicitWidth: 200
    implicitHeight: 6
    Accessible.name: "In progress"

    background: Rectangle {
        radius: height / 2
        color: Qt.darker(control.palette.window, 1.1)
    }

    contentItem: Item {
        id: track

        // Position of the sweep's leading edge, from 0 to 1 + its length.
        property real phase: 0.5
        readonly property real sweepLength: 0.3

        clip: true

        Timer {
            // Each frame costs the whole window's render pass (about 1.4 ms of CPU on the offscreen
            // platform): 12 Hz keeps the bar under 2 % of a core, 20 Hz measured 2.9 %.
            interval: 80
            repeat: true
            running: control.indeterminate && control.visible
            onTriggered: track.phase = (track.phase + 0.05) % (1 + track.sweepLength)
        }

        Rectangle {
            x: (track.phase - track.sweepLength) * track.width
            width: track.sweepLength * track.width
            height: track.height
            radius: height / 2
            color: control.palette.highlight
        }
    }
}
