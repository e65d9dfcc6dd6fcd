import QtQuick
import QtQuick.Controls
import Clearmark

// A thin indeterminate progress bar: a highlight gliding along a rounded track. The glide is
// stepped by a 12 Hz timer that runs only while the bar is shown, so it never renders faster
// than the display and costs nothing when hidden; steps of 2 % of the track (about 6 px, drawn
// antialiased at fractional positions) keep it a glide rather than a jump.
ProgressBar {
    id: control

    indeterminate: true
    padding: 0
    implicitWidth: 200
    implicitHeight: 6
    Accessible.name: "In progress"
    Accessible.ignored: !visible

    background: Rectangle {
        radius: height / 2
        color: Theme.separator
    }

    contentItem: Item {
        id: track

        // Position of the sweep's leading edge, from 0 to 1 + its length.
        property real phase: 0.5
        readonly property real sweepLength: 0.25

        clip: true

        Timer {
            // Each frame costs the whole window's render pass (about 1.4 ms of CPU on the offscreen
            // platform): 12 Hz keeps the bar under 2 % of a core, 20 Hz measured 2.9 %.
            interval: 80
            repeat: true
            running: control.indeterminate && control.visible
            onTriggered: track.phase = (track.phase + 0.02) % (1 + track.sweepLength)
        }

        Rectangle {
            x: (track.phase - track.sweepLength) * track.width
            width: track.sweepLength * track.width
            height: track.height
            radius: height / 2
            color: Theme.accent
            antialiasing: true
        }
    }
}
