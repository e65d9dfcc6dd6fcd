import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Clearmark

// The filled action button. While disabled it shows a small spinner before its title on a gray
// fill. `acceptsClicks` false keeps its look but lets presses through to nothing (the "Close"
// button while a recheck runs).
Button {
    id: control

    property color color: Theme.accentFill
    property bool acceptsClicks: true

    signal activated

    padding: 0
    width: 120
    height: 28
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.description: enabled ? "" : "Busy"
    Accessible.ignored: !visible
    // Qt Quick performs a screen reader's Press only through this handler.
    Accessible.onPressAction: if (enabled)
                                  clicked()
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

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
                color: Theme.onAccent
            }
            Label {
                text: control.text
                color: Theme.onAccent
                textFormat: Text.PlainText
                Accessible.ignored: true
            }
        }
    }

    onClicked: if (acceptsClicks)
                   activated()

    FocusRing {
        cornerRadius: 8
    }

    HoverHandler {
        cursorShape: control.enabled && control.acceptsClicks ? Qt.PointingHandCursor : Qt.ArrowCursor
    }
}
