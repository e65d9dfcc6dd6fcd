import QtQuick
import QtQuick.Controls

// A floating panel: the content on a rounded card in the window colour with a soft shadow. The
// style's popup padding is used twice, between content and card and around the card.
Popup {
    id: popup

    default property alias content: card.contentData

    background: null

    contentItem: Pane {
        id: card

        padding: popup.padding
        // Drawn rounded with a soft gray shadow (40 %, 4 px, 2 px down), built from rings of
        // falling opacity since Qt Quick 6.4 has no blur effect of its own.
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
                    color: Qt.rgba(0.5, 0.5, 0.5, 0.4 / 4)
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: popup.palette.window
            }
        }
    }
}
