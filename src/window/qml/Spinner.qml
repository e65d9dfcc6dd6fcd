import QtQuick
import QtQuick.Controls
import Clearmark

// A small circular progress indicator: twelve spokes whose brightness steps round at 12 steps a
// second. It renders a frame per step, and only while it is shown.
BusyIndicator {
    id: control

    property real size: 14
    property color color: Theme.text

    running: visible
    padding: 0
    implicitWidth: size
    implicitHeight: size
    Accessible.name: "In progress"
    Accessible.ignored: !visible

    contentItem: Item {
        id: wheel

        property int step: 0

        Timer {
            interval: 83
            repeat: true
            running: control.running && control.visible
            onTriggered: wheel.step = (wheel.step + 1) % 12
        }

        Repeater {
            model: 12
            Rectangle {
                required property int index
                x: (wheel.width - width) / 2
                y: 0
                width: Math.max(1.5, wheel.width * 0.1)
                height: wheel.height * 0.28
                radius: width / 2
                color: control.color
                // The spoke just passed by the step is the brightest; the trail fades out.
                opacity: 0.2 + 0.8 * (((index - wheel.step + 12) % 12) / 11)
                transform: Rotation {
                    origin.x: width / 2
                    origin.y: wheel.height / 2
                    angle: index * 30
                }
            }
        }
    }
}
