import QtQuick
import Clearmark

// The keyboard focus ring: a 2 px accent outline just outside the control it is placed in,
// shown while the control has focus from the keyboard.
Rectangle {
    objectName: "focusRing"
    property Item control: parent
    property real cornerRadius: 4

    anchors.fill: parent
    anchors.margins: -3
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.accent
    visible: control && control.visualFocus === true
}
