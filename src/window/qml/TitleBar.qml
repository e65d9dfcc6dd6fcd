import QtQuick
import QtQuick.Controls
import Clearmark

// The title bar the window draws itself where the window system draws none (Wayland without
// server-side decorations, where Qt's own would offer minimize and maximize): the title and a
// close button, in the theme's colours, and a drag moves the window.
Rectangle {
    id: bar

    required property Window window
    signal closeRequested

    implicitHeight: 32
    color: Theme.card

    DragHandler {
        target: null
        grabPermissions: PointerHandler.CanTakeOverFromAnything
        onActiveChanged: if (active)
                             bar.window.startSystemMove()
    }

    Label {
        objectName: "titleBarTitle"
        anchors.centerIn: parent
        text: bar.window.title
        font.pixelSize: 13
        font.bold: true
        color: Theme.text
        // The window's title already names the frame; a hidden bar is no object at all.
        Accessible.ignored: true
    }

    AbstractButton {
        id: closeButton

        objectName: "titleBarCloseButton"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 24
        // The window's own Close button is in the Tab order; this one is for the pointer.
        focusPolicy: Qt.NoFocus
        Accessible.name: "Close window"
        Accessible.ignored: !bar.visible
        Accessible.onPressAction: bar.closeRequested()
        onClicked: bar.closeRequested()

        background: Rectangle {
            radius: 4
            color: closeButton.pressed || closeButton.hovered ? Theme.hoverBackground : "transparent"
        }
        contentItem: Item {
            SymbolIcon {
                anchors.centerIn: parent
                symbol: "xmark"
                size: 14
                color: Theme.text
                Accessible.ignored: true
            }
        }
    }

    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Theme.separator
    }
}
