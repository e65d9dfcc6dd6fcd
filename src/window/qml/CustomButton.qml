import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The filled action button. While disabled it shows a small spinner before its title on a gray
// fill. `acceptsClicks` false keeps its look but lets presses through to nothing (the "Close"
// button while a recheck runs).
Button {
    id: control

    property color color: palette.highlight
    property bool acceptsClicks: true

    signal activated

    padding: 0
    width: 120
    height: 28
    focusPolicy: Qt.StrongFocus
    Accessible.name: text

    background: CustomButtonStyle {
        isEnabled: control.enabled
        fillColor: control.color
        pressed: control.down && control.acceptsClicks
    }

    contentItem: Item {
        implicitWidth: 120
        implicitHeight: 28
        opacity: control.down && control.acceptsClicks ? 0.5 : 1

        RowLayout {
            anchors.centerIn: parent

            Spinner {
                objectName: "busySpinner"
                visible: !control.enabled
                size: 12
                color: "white"
            }
            Label {
                text: control.text
                color: "white"
                textFormat: Text.PlainText
            }
        }
    }

    onClicked: if (acceptsClicks)
                   activated()

    HoverHandler {
        cursorShape: control.enabled && control.acceptsClicks ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
