import QtQuick
import QtQuick.Controls

// One work/school tenant: its display name on one line, tinted and outlined while selected,
// lightly filled while hovered. The whole row takes taps (`tapped`); the cursor does not change.
Control {
    id: row

    required property string displayName
    required property bool isSelected
    property bool isHovered: false

    readonly property color selectedBg: Qt.rgba(0.91, 0.94, 0.99, 1)
    readonly property color hoveredBg: Qt.rgba(0.94, 0.94, 0.93, 1)
    readonly property color selectedText: Qt.rgba(0.1, 0.34, 0.86, 1)

    signal tapped

    leftPadding: 8
    rightPadding: 8
    topPadding: 5
    bottomPadding: 5
    hoverEnabled: true
    Accessible.role: Accessible.ListItem
    Accessible.name: displayName
    Accessible.selected: isSelected

    background: Rectangle {
        radius: 4
        color: row.isSelected ? row.selectedBg : row.isHovered ? row.hoveredBg : "transparent"
        border.width: 1
        border.color: row.isSelected ? Qt.rgba(0, 0, 1, 0.3) : "transparent"
    }

    contentItem: Label {
        text: row.displayName
        font.pixelSize: 12
        color: row.isSelected ? row.selectedText : row.palette.windowText
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
    }

    HoverHandler {
        onHoveredChanged: row.isHovered = hovered
    }
    TapHandler {
        onTapped: row.tapped()
    }
}
