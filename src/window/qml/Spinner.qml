import QtQuick
import QtQuick.Controls
import Clearmark

// A small circular progress indicator: twelve spokes whose brightness steps round at 12 steps a
// second. It renders a frame per step, and only while it is shown.
BusyIndicator {
    id: control

    property real size: 14
    property color color: Theme.text
    // The spoke drawn brightest, 0 to 11.
    property int step: 0

    running: visible
    padding: 0
    implicitWidth: size
    implicitHeight: size
    Accessible.name: "In progress"
    Accessible.ignored: !visible

    Timer {
        interval: 83
        repeat: true
        running: control.running && control.visible
        onTriggered: control.step = (control.step + 1) % 12
    }

    contentItem: Item {
        Repeater {
            model: 12
            SpinnerSpoke {}
        }
    }
}
