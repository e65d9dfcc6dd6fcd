import QtQuick
import Clearmark

// One of a Spinner's twelve spokes: a bar at the top of a square as large as the wheel, turned
// round the wheel's centre by its index. A Repeater in the spinner's content item makes them.
Item {
    id: spoke

    required property int index
    // The content item's parent is the spinner.
    readonly property Spinner spinner: parent ? parent.parent as Spinner : null

    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    rotation: index * 30
    // The spoke just passed by the step is the brightest; the trail fades out.
    opacity: 0.2 + 0.8 * (((index - (spinner ? spinner.step : 0) + 12) % 12) / 11)

    Rectangle {
        x: (spoke.width - width) / 2
        y: 0
        width: Math.max(1.5, spoke.width * 0.1)
        height: spoke.height * 0.28
        radius: width / 2
        color: spoke.spinner ? spoke.spinner.color : "transparent"
    }
}
