import QtQuick
import QtQuick.Controls
import Clearmark

// A floating panel: the content on a rounded card with a soft shadow, over the window dimmed
// behind it. Modal: the window behind takes no clicks or keys while it is open; Escape and a
// click outside close it. The padding, at least 12, is used twice: between content and card
// and around the card.
Popup {
    id: popup

    default property alias content: card.contentData
    // What screen readers announce for the panel, a modal dialog (AccessiblePopup.cpp).
    property string accessibleName

    modal: true
    dim: true
    focus: true
    padding: 12
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    background: null

    Overlay.modal: Rectangle {
        color: Theme.dim
    }

    contentItem: Pane {
        id: card

        padding: popup.padding
        // Drawn rounded with a soft shadow (40 %, 4 px, 2 px down), built from rings of falling
        // opacity since Qt Quick 6.4 has no blur effect of its own.
        background: Item {
            Repeater {
                model: 4
                Rectangle {
                    required property int index
                    readonly property real spread: 4 - index
                    x: -spread
                    y: 2 - spread
                    width: parent.width + 2 * spread
                    height: parent.height + 2 * spread
                    radius: 12 + spread
                    color: Qt.rgba(0, 0, 0, 0.4 / 4)
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: Theme.card
            }
        }
    }
}
