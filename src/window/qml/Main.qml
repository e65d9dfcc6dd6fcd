import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import Clearmark

// The helper's only window: logo, version and accounts on the left; the posture status, the
// check rows and the Recheck/Close buttons on the right. All state comes from `helper`.
Window {
    id: window

    required property Helper helper
    // Whether showing the window starts the helper's start-up run; tools that render a given
    // state turn it off.
    property bool startsInitRun: true
    // Whether the window draws its own title bar (set where the window system draws none).
    property bool drawsTitleBar: false

    readonly property color secondaryText: Theme.secondaryText

    title: "Clearmark"
    width: 600
    height: 430
    minimumWidth: 600
    maximumWidth: 600
    flags: drawsTitleBar ? Qt.Window | Qt.FramelessWindowHint
                         : Qt.Window | Qt.CustomizeWindowHint | Qt.WindowTitleHint
                           | Qt.WindowSystemMenuHint | Qt.WindowCloseButtonHint
    color: Theme.window
    visible: true
    // The stock controls and labels take their colours from the theme too.
    palette.window: Theme.window
    palette.windowText: Theme.text
    palette.base: Theme.card
    palette.text: Theme.text
    palette.button: Theme.window
    palette.buttonText: Theme.text
    palette.highlight: Theme.accent
    palette.highlightedText: Theme.onAccent
    palette.link: Theme.accent
    palette.placeholderText: Theme.secondaryText
    palette.toolTipBase: Theme.card
    palette.toolTipText: Theme.text

    // The keyboard starts on Recheck once the status shows, on the add-account button before.
    function placeInitialFocus() {
        if (helper.isDone)
            recheckButton.forceActiveFocus();
        else
            addAccountButton.forceActiveFocus();
    }

    Component.onCompleted: {
        Theme.followInTitleBar(window);
        placeInitialFocus();
        if (startsInitRun)
            helper.startInitRun();
    }
    onClosing: helper.quit()

    Connections {
        target: window.helper
        function onIsDoneChanged() {
            if (window.activeFocusItem === null || window.activeFocusItem === addAccountButton)
                window.placeInitialFocus();
        }
    }

    // Closing the window (Escape, Ctrl+W) ends the program as Close does. While the
    // applications panel is open it takes Escape itself: a modal popup blocks these.
    Shortcut {
        sequences: ["Esc", "Ctrl+W"]
        onActivated: window.helper.quit()
    }
    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: window.helper.quit()
    }
    Shortcut {
        sequences: ["F5", "Ctrl+R"]
        enabled: window.helper.isDone && !window.helper.isRefreshing
        onActivated: window.helper.recheck()
    }

    TitleBar {
        id: titleBar

        anchors.left: parent.left
        anchors.right: parent.right
        height: window.drawsTitleBar ? implicitHeight : 0
        visible: window.drawsTitleBar
        window: window
        onCloseRequested: window.close()
    }

    // The height follows the content (and the screen); it holds while rows load or the status
    // animation runs.
    WindowSizer {
        objectName: "windowSizer"
        window: window
        contentHeight: root.implicitHeight + titleBar.height
        busy: window.helper.statusAnimating || window.helper.checks.hasLoading
    }

    RowLayout {
        id: root

        anchors.top: titleBar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        spacing: 0

        // Left column.
        ColumnLayout {
            Layout.preferredWidth: 239
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignTop
            Layout.minimumHeight: 430

            Image {
                id: logo
                objectName: "logo"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 128
                Layout.preferredHeight: 128
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 20
                Layout.bottomMargin: 4
                source: "image://bundle/halden"
                sourceSize.width: 256
                sourceSize.height: 256
                fillMode: Image.Stretch
                smooth: true
                mipmap: true
                // Without the resource the column simply goes on without a logo.
                visible: status !== Image.Error
                Accessible.role: Accessible.Graphic
                Accessible.name: "Clearmark Logo"
            }

            Label {
                objectName: "versionText"
                Layout.alignment: Qt.AlignHCenter
                text: window.helper.currVersion
                textFormat: Text.PlainText
                font.pixelSize: 10
                // A plain grey at 0.55 would read at 3.2:1; the secondary tone keeps AA.
                color: window.secondaryText
                Accessible.name: "Version " + text
            }

            MyLink {
                objectName: "updateLink"
                Layout.alignment: Qt.AlignHCenter
                visible: window.helper.updateAvailable
                text: "Update to latest version\n" + window.helper.latestVersion
                url: window.helper.downloadPageURL
            }

            ColumnLayout {
                objectName: "accountsSection"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 8
                spacing: 2
                visible: tenantRows.count > 0
                Accessible.role: Accessible.List
                Accessible.name: "Work/School Accounts"
                Accessible.ignored: !visible

                Label {
                    Layout.fillWidth: true
                    text: "Work/School Accounts"
                    font.pixelSize: 9
                    font.bold: true
                    color: window.secondaryText
                    Accessible.ignored: true
                }

                Repeater {
                    id: tenantRows

                    model: window.helper.tenants

                    TenantRowView {
                        required property string tenantId

                        objectName: "tenantRow_" + tenantId
                        Layout.fillWidth: true
                        onTapped: (Window.window as Main).helper.selectTenant(tenantId)
                    }
                }
            }

            Item {
                Layout.fillHeight: true
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                spacing: 4

                Label {
                    objectName: "registrationLine"
                    Layout.fillWidth: true
                    visible: text !== ""
                    text: window.helper.entraStatusText
                    textFormat: Text.PlainText
                    font.pixelSize: 10
                    color: window.helper.entraStatusError ? Theme.red : Theme.text
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    Accessible.ignored: !visible
                }

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 4

                    SymbolIcon {
                        objectName: "helpIcon"
                        symbol: "info.circle"
                        size: 11
                        color: window.secondaryText
                        Accessible.ignored: true
                    }
                    MyLink {
                        objectName: "helpLink"
                        text: "What is this?"
                        fontSize: 11
                        url: window.helper.helpPageURL
                    }
                    Item {
                        Layout.fillWidth: true
                    }
                }

                OutlinedButton {
                    id: addAccountButton
                    objectName: "addAccountButton"
                    Layout.fillWidth: true
                    text: "Add work/school account"
                    busy: window.helper.entraRegistering
                    enabled: !window.helper.entraRegistering
                    onClicked: window.helper.addAccount()
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: Theme.separator
        }

        // Right column.
        ColumnLayout {
            Layout.preferredWidth: 360
            Layout.maximumWidth: 360
            Layout.minimumHeight: 390
            Layout.fillHeight: true
            Layout.alignment: Qt.AlignTop
            spacing: 10

            ColumnLayout {
                objectName: "enablingMessage"
                Layout.fillWidth: true
                Layout.margins: 20
                Layout.alignment: Qt.AlignTop
                spacing: 10
                visible: !window.helper.isDone

                Label {
                    Layout.fillWidth: true
                    text: "Trying to enable Halo Permit."
                    wrapMode: Text.Wrap
                    Accessible.ignored: !visible
                }
                Label {
                    Layout.fillWidth: true
                    text: "This might take a while..."
                    wrapMode: Text.Wrap
                    Accessible.ignored: !visible
                }
                IndeterminateBar {
                    objectName: "enablingProgress"
                    Layout.fillWidth: true
                }
            }

            // Only the check rows below give way when the window is shorter than its content:
            // the status above and the buttons at the bottom keep their height.
            ColumnLayout {
                objectName: "statusBlock"
                Layout.fillWidth: true
                // The column's 360 less the side padding: long remediation texts wrap inside it.
                Layout.maximumWidth: 320
                Layout.minimumHeight: implicitHeight
                Layout.topMargin: 20
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                spacing: 10
                visible: window.helper.isDone

                Label {
                    objectName: "serviceLine"
                    text: window.helper.serviceRegistered ? "Clearmark is active."
                                                          : "The agent service is not registered."
                    Accessible.ignored: !visible
                }

                Label {
                    objectName: "statusLine"
                    Layout.fillWidth: true
                    Layout.minimumHeight: 55
                    verticalAlignment: Text.AlignTop
                    text: window.helper.status
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    maximumLineCount: 10
                    elide: Text.ElideRight
                    Accessible.ignored: !visible
                }
            }

            // The check rows, 10 below the status line as they were in its stack. When the window
            // has reached the screen's height they scroll: by the wheel, and to the control that
            // takes the keyboard focus.
            Flickable {
                id: checkRowsView
                objectName: "checkRowsView"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: contentHeight
                Layout.maximumHeight: contentHeight
                // The room kept for the focus ring goes into the spacing around the rows.
                Layout.topMargin: -focusRoom
                Layout.bottomMargin: -focusRoom
                visible: window.helper.isDone
                clip: true
                contentWidth: width
                contentHeight: checkRows.implicitHeight + 2 * focusRoom
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.StopAtBounds
                interactive: contentHeight > height

                // Keeps the focus ring of the first and last rows inside the clip.
                readonly property real focusRoom: 3

                function reveal(item) {
                    if (!interactive)
                        return;
                    let inside = item;
                    while (inside && inside !== checkRows)
                        inside = inside.parent;
                    if (!inside)
                        return;
                    const box = item.mapToItem(contentItem, 0, 0, item.width, item.height);
                    const top = box.y - focusRoom;
                    const bottom = box.y + box.height + focusRoom;
                    if (top < contentY)
                        contentY = Math.max(0, top);
                    else if (bottom > contentY + height)
                        contentY = Math.min(contentHeight - height, bottom - height);
                }

                Connections {
                    target: window
                    function onActiveFocusItemChanged() {
                        if (window.activeFocusItem)
                            checkRowsView.reveal(window.activeFocusItem);
                    }
                }

                // Shown only while the rows scroll: a hidden one would still run its fade-out
                // animation, drawing frames in an idle window.
                ScrollBar.vertical: ScrollBar {
                    objectName: "checkRowsScrollBar"
                    policy: ScrollBar.AlwaysOn
                    visible: checkRowsView.interactive
                    Accessible.ignored: !visible
                }

                ColumnLayout {
                    id: checkRows
                    objectName: "checkList"
                    x: 20
                    y: checkRowsView.focusRoom
                    width: 320
                    spacing: 10
                    Accessible.role: Accessible.List
                    Accessible.name: "Checks"
                    Accessible.ignored: !visible

                    Repeater {
                        model: window.helper.checks

                        CheckRow {
                            Layout.fillWidth: true
                            objectName: "checkRow_" + checkName
                            Accessible.ignored: !visible
                            onOpenApplicationsRequested: (Window.window as Main).helper.openApplicationsFolder()
                        }
                    }
                }
            }

            Item {
                Layout.fillHeight: true
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.minimumHeight: implicitHeight
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 3
                visible: window.helper.isDone

                Item {
                    Layout.fillWidth: true
                }
                Label {
                    objectName: "hostnameText"
                    // A long name is cut in the middle, on one line, at the column's width.
                    Layout.maximumWidth: 320
                    text: window.helper.hostname
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: window.secondaryText
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                    Accessible.name: "Device name " + text
                    Accessible.ignored: !visible
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.minimumHeight: 1
                Layout.preferredHeight: 1
                visible: window.helper.isDone
                color: Theme.separator
            }

            RowLayout {
                objectName: "buttonRow"
                Layout.fillWidth: true
                Layout.minimumHeight: implicitHeight
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 5
                Layout.bottomMargin: 20
                visible: window.helper.isDone

                CustomButton {
                    id: recheckButton
                    objectName: "recheckButton"
                    text: "Recheck"
                    enabled: !window.helper.isRefreshing
                    onActivated: window.helper.recheck()
                }
                Item {
                    Layout.fillWidth: true
                }
                CustomButton {
                    objectName: "closeButton"
                    text: "Close"
                    acceptsClicks: !window.helper.isRefreshing
                    opacity: window.helper.isRefreshing ? 0.5 : 1
                    onActivated: window.helper.quit()
                }
            }
        }
    }
}
