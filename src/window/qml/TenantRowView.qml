import QtQuick
import QtQuick.Controls
import Clearmark

// One work/school tenant: its display name on one line, tinted and outlined while selected,
// lightly filled while hovered. The whole row takes taps, Enter, Space and a screen reader's
// Press (`tapped`); the cursor does not change. A plain item rather than a Control, so that
// screen readers get the list item role (Controls replace it with their own).
Item {
    id: row

    required property string displayName
    required property bool isSelected
    readonly property bool isHovered: hover.hovered
    readonly property bool visualFocus: activeFocus
    readonly property alias background: fill
    readonly property alias contentItem: label

    readonly property color selectedBg: Theme.selectionBackground
    readonly property color hoveredBg: Theme.hoverBackground
    readonly property color selectedText: Theme.accent

    signal tapped

    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 10
    activeFocusOnTab: true
    Accessible.role: Accessible.ListItem
    Accessible.name: displayName
    Accessible.focusable: true
    Accessible.selectable: true
    Accessible.selected: isSelected
    Accessible.onPressAction: tapped()
    // A held key repeats: one tap per press.
    Keys.onReturnPressed: (event) => { if (!event.isAutoRepeat) tapped() }
    Keys.onEnterPressed: (event) => { if (!event.isAutoRepeat) tapped() }
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) tapped() }

    Rectangle {
        id: fill
        anchors.fill: parent
        radius: 4
        color: row.isSelected ? row.selectedBg : row.isHovered ? row.hoveredBg : "transparent"
        border.width: 1
        border.color: row.isSelected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.3) : "transparent"
    }

    Label {
        id: label
        x: 8
        width: parent.width - 16
        anchors.verticalCenter: parent.verticalCenter
        text: row.displayName
        font.pixelSize: 12
        color: row.isSelected ? row.selectedText : Theme.text
        textFormat: Text.PlainText
        maximumLineCount: 1
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    FocusRing {
        cornerRadius: 4
    }

    HoverHandler {
        id: hover
    }
    TapHandler {
        onTapped: row.tapped()
    }
}
