"""The program's native file choosers, driven as a user drives them: through the desktop's
accessibility bus (AT-SPI) find the chooser by its title, type the path into its location
field and press its button. The bus is the test's own: page_e2e_test.cpp starts the run under
dbus-run-session inside xvfb-run, so the bus and the accessibility services it starts see
only the test's display.
"""
import time

import pyatspi

# The key that opens the chooser's location field wherever the focus is in it.
SLASH = 0x2F


class ChooserFailed(Exception):
    pass


def _walk(node):
    yield node
    for index in range(node.childCount):
        child = node.getChildAtIndex(index)
        if child is not None:
            yield from _walk(child)


def _shown(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def _wait(what, condition, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = condition()
        except Exception:  # the tree changes under us while the dialog builds or closes
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise ChooserFailed("timed out waiting for " + what)


def open_choosers():
    """The titles of every file chooser shown on the display now."""
    titles = []
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for window in app:
            if window is not None and window.getRoleName() == "file chooser" and _shown(window):
                titles.append(window.name)
    return titles


def _chooser(title):
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        for window in app:
            if window is not None and window.getRoleName() == "file chooser" and window.name == title and _shown(window):
                return window
    return None


def _location_field(dialog):
    for node in _walk(dialog):
        if node.getRoleName() == "text" and _shown(node) and node.getState().contains(pyatspi.STATE_EDITABLE):
            return node
    return None


def choose(title, path, button, timeout=30.0):
    """Waits for the chooser called `title`, enters `path` and presses `button` ("Open",
    "Save", "Select" or "Cancel")."""
    dialog = _wait("the chooser '%s' (shown: %s)" % (title, open_choosers()), lambda: _chooser(title), timeout)
    if button != "Cancel":
        field = _location_field(dialog)
        if field is None:
            # Open and folder choosers show their location field once a path is typed.
            x, y, width, height = dialog.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            pyatspi.Registry.generateMouseEvent(x + width // 2, y + height // 2, pyatspi.MOUSE_ABS)
            pyatspi.Registry.generateKeyboardEvent(SLASH, None, pyatspi.KEY_SYM)
            field = _wait("the location field of '%s'" % title, lambda: _location_field(dialog), timeout)
        field.queryEditableText().setTextContents(path)
        _wait("the path in the location field", lambda: field.queryText().getText(0, -1) == path, timeout)

    def pressable():
        for node in _walk(dialog):
            if node.getRoleName() == "push button" and node.name == button and _shown(node):
                if node.getState().contains(pyatspi.STATE_SENSITIVE):
                    return node
        return None

    target = _wait("the button '%s' of '%s'" % (button, title), pressable, timeout)
    action = target.queryAction()
    for index in range(action.nActions):
        if action.getName(index) == "click":
            action.doAction(index)
            break
    else:
        raise ChooserFailed("the button '%s' has no click action" % button)
    _wait("the chooser '%s' to close" % title, lambda: _chooser(title) is None, timeout)
