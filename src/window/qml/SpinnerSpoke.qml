import QtQuick

// One of a Spinner's twelve spokes: a bar at the top of a square as large as the wheel, turned
// round the wheel's centre by its index; the spoke just passed by `step` is the brightest and
// the trail fades out.
Item {
    id: spoke

    property int index
    property int step
    property color color

    width: parent ? parent.width : 0
    height: parent ? parent.height : 0
    rotation: index * 30
    opacity: 0.2 + 0.8 * (((index - step + 12) % 12) / 11)

    Rectangle {
        x: (spoke.width - width) / 2
        y: 0
        width: Math.max(1.5, spoke.width * 0.1)
        height: spoke.height * 0.28
        radius: width / 2
        color: spoke.color
    }
}
