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

    // Twelve spokes written out: a Repeater's delegates could not reach the spinner's step.
    contentItem: Item {
        SpinnerSpoke { index: 0; step: control.step; color: control.color }
        SpinnerSpoke { index: 1; step: control.step; color: control.color }
        SpinnerSpoke { index: 2; step: control.step; color: control.color }
        SpinnerSpoke { index: 3; step: control.step; color: control.color }
        SpinnerSpoke { index: 4; step: control.step; color: control.color }
        SpinnerSpoke { index: 5; step: control.step; color: control.color }
        SpinnerSpoke { index: 6; step: control.step; color: control.color }
        SpinnerSpoke { index: 7; step: control.step; color: control.color }
        SpinnerSpoke { index: 8; step: control.step; color: control.color }
        SpinnerSpoke { index: 9; step: control.step; color: control.color }
        SpinnerSpoke { index: 10; step: control.step; color: control.color }
        SpinnerSpoke { index: 11; step: control.step; color: control.color }
    }
}
