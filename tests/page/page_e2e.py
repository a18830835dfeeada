"""Drives the real program window through WebKit's WebDriver the way a clerk would, from the
first start to sign-out, answers the native file choosers through the accessibility bus
(chooser.py), and photographs every screen at the window's default and minimum size. Runs
under xvfb-run and dbus-run-session; started by page_e2e_test.cpp, which made the fixtures
and runs the SMTP server.

  page_e2e.py --program PATH --fixtures DIR --exports DIR --smtp-port N --shots DIR --work DIR

Exit status 0 when every step passed; otherwise the failing step, its error and what the
page showed are written to standard output, with a screenshot of that moment.
"""
import argparse
import base64
import csv
import json
import os
import shutil
import sys
import time
import traceback

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

DEFAULT_SIZE = (1140, 840)
MINIMUM_SIZE = (700, 500)
PASSWORD = "correct horse 42"
TIMEOUT = 60.0  # conversions and notices run in the window's host; sanitizer builds are slow


class StepFailed(Exception):
    pass


def check(condition, what):
    """A check that always runs (an assert statement is stripped under PYTHONOPTIMIZE)."""
    if not condition:
        raise StepFailed("check failed: " + (what if isinstance(what, str) else repr(what)))


class Window:
    """The program's window in one WebDriver session, with the waits a user does by eye."""

    def __init__(self, program, work):
        options = webdriver.WebKitGTKOptions()
        options.binary_location = program
        options.add_argument("--automation")
        options.set_capability("browserName", "Quorvane")
        self.log_path = os.path.join(work, "program.log")
        self.driver = webdriver.WebKitGTK(options=options, service_log_path=self.log_path)

    def quit(self):
        self.driver.quit()

    # Finding and waiting -------------------------------------------------------------
    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def wait(self, what, condition, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        last_error = None
        while time.monotonic() < deadline:
            try:
                value = condition()
                if value:
                    return value
            except WebDriverException as error:
                last_error = error
            time.sleep(0.05)
        raise StepFailed("timed out waiting for " + what + (": " + str(last_error) if last_error else ""))

    def text(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).textContent", element_id)

    def visible(self, element_id):
        return self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); return !!e && !e.closest('[hidden]') && e.getClientRects().length > 0",
            element_id)

    def wait_visible(self, element_id, timeout=TIMEOUT):
        return self.wait(element_id + " to show", lambda: self.visible(element_id), timeout)

    def wait_text(self, element_id, part, timeout=TIMEOUT):
        self.wait("'" + part + "' in #" + element_id, lambda: part in self.text(element_id), timeout)
        return self.text(element_id)

    def notice_kind(self, element_id):
        return self.driver.execute_script("return document.getElementById(arguments[0]).className", element_id)

    def idle(self):
        """Nothing runs any more: no long work, no list waits for its newest answer and the
        settings form has its stored values."""
        self.wait("the page to be idle", lambda: self.driver.execute_script(
            "return document.getElementById('activity').hidden && !document.querySelector('tbody[aria-busy], form[aria-busy]')"))

    # Acting like a user --------------------------------------------------------------
    def click(self, element_id):
        self.by_id(element_id).click()

    def click_twice(self, element):
        """Two clicks in one go, as an impatient user gives them; answers whether the
        button was busy and disabled right after the first."""
        return self.driver.execute_script(
            "const b = arguments[0]; b.click(); const busy = b.disabled && b.getAttribute('aria-busy') === 'true';"
            "b.click(); return busy;", element)

    def type_into(self, element_id, text, clear=True):
        field = self.by_id(element_id)
        if clear:
            field.clear()
        if text:
            field.send_keys(text)
        return field

    def press(self, *keys):
        self.driver.switch_to.active_element.send_keys(*keys)

    def focused_id(self):
        return self.driver.execute_script("return document.activeElement ? document.activeElement.id : ''")

    def drop_file(self, path, mime, name=None):
        """A file dropped on the window (named `name`, else as on disk): the page gets the
        same drop events as from the desktop."""
        with open(path, "rb") as handle:
            data = base64.b64encode(handle.read()).decode("ascii")
        self.driver.execute_script(
            """
            const [data, name, type] = arguments;
            const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], name, { type }));
            for (const kind of ['dragenter', 'dragover', 'drop']) {
              document.body.dispatchEvent(new DragEvent(kind, { dataTransfer: transfer, bubbles: true, cancelable: true }));
            }
            """, data, name or os.path.basename(path), mime)

    def go(self, screen):
        self.driver.find_element(By.CSS_SELECTOR, "#nav button[data-screen='%s']" % screen).click()
        self.wait_visible("screen-" + screen)
        self.idle()

    def row_of(self, table_body, name):
        """The row of the list whose name cell reads exactly `name` (as text)."""
        return self.driver.execute_script(
            """
            const [body, name] = arguments;
            for (const row of document.getElementById(body).rows) {
              const cell = row.querySelector('.name');
              if (cell && cell.textContent === name) return row;
            }
            return null;
            """, table_body, name)

    FIND_BUTTON = """
        const [body, name, label] = arguments;
        let button = null;
        for (const row of document.getElementById(body).rows) {
          const cell = row.querySelector('.name');
          if (cell && cell.textContent === name) {
            button = [...row.querySelectorAll('button')].find((b) => b.textContent === label) || null;
          }
        }
        """

    def press_in_row(self, body, name, label):
        """Clicks the button of a list row as it stands now (the list may redraw at any time)."""
        self.wait(label + " of " + name, lambda: self.driver.execute_script(
            self.FIND_BUTTON + "if (!button || button.disabled) return false; button.click(); return true;", body, name, label))

    def press_twice_in_row(self, body, name, label):
        """Two clicks in one go, as an impatient user gives them; answers whether the
        button was busy and disabled right after the first."""
        return self.driver.execute_script(
            self.FIND_BUTTON + "if (!button) return null; button.click();"
            "const busy = button.disabled && button.getAttribute('aria-busy') === 'true'; button.click(); return busy;",
            body, name, label)

    def start_click(self, element_id):
        """Clicks a button whose work waits for a native chooser, without waiting for it."""
        self.driver.execute_script("setTimeout(() => document.getElementById(arguments[0]).click(), 0)", element_id)

    # The host as the page sees it ------------------------------------------------------
    def host_gives(self, method, record):
        """From now on the page's calls of `method` answer `record` without reaching the host
        (the bridge object itself is frozen; the page's one road to it is not)."""
        self.driver.execute_script(
            """
            const [method, record] = arguments;
            if (!Q.realCallNow) Q.realCallNow = Q.callNow;
            Q.failing = Object.assign(Q.failing || {}, { [method]: record });
            Q.callNow = (name, args) => (Object.prototype.hasOwnProperty.call(Q.failing, name)
              ? Promise.resolve(Object.assign({}, Q.failing[name])) : Q.realCallNow(name, args));
            """, method, record)

    def host_fails(self, method, error):
        """From now on the page's calls of `method` answer the failure record the host gives
        when that call fails."""
        self.host_gives(method, {"success": False, "error": error})

    def host_answers(self):
        """Every call reaches the host again."""
        self.driver.execute_script("Q.failing = {};")

    def watch_dropped(self):
        """Records the host methods whose answers the page dropped because a sign-out came
        in between."""
        self.driver.execute_script(
            """
            window.__dropped = [];
            window.addEventListener('unhandledrejection', (event) => {
              if (event.reason && event.reason.constructor && event.reason.constructor.name === 'StaleAnswer') {
                window.__dropped.push(event.reason.message);
              }
            });
            """)

    def dropped(self):
        return self.driver.execute_script("return window.__dropped || []")

    def overflow(self, body):
        """What of the list runs past its frame or the window: the table wider than its
        frame, and each row whose last cell (the actions) ends right of the window."""
        return self.driver.execute_script(
            """
            const body = document.getElementById(arguments[0]);
            const wrap = body.closest('.table-wrap');
            const out = [];
            if (wrap.scrollWidth > wrap.clientWidth + 1) out.push('table ' + wrap.scrollWidth + ' > frame ' + wrap.clientWidth);
            for (const row of body.rows) {
              const last = row.cells[row.cells.length - 1];
              const right = last.getBoundingClientRect().right;
              if (right > document.documentElement.clientWidth + 1) out.push('row ' + row.rowIndex + ' ends at ' + right);
            }
            return out;
            """, body)

    def at_each_size(self):
        """Sets the window to the default and then to the minimum size, repainted, and
        answers each size's label in turn; the window is at the default size after."""
        for label, (width, height) in (("default", DEFAULT_SIZE), ("minimum", MINIMUM_SIZE)):
            self.driver.set_window_size(width, height)
            self.wait("the window to be %dx%d" % (width, height),
                      lambda: self.driver.execute_script("return [innerWidth, innerHeight]") == [width, height])
            self.repainted()
            yield label
        self.driver.set_window_size(*DEFAULT_SIZE)
        self.repainted()

    def action_lines(self, body):
        """How many lines the buttons of each row's actions take."""
        return self.driver.execute_script(
            """
            return [...document.getElementById(arguments[0]).rows].filter((row) => row.querySelector('td.cell-actions'))
              .map((row) => new Set([...row.querySelectorAll('td.cell-actions button')]
                .map((b) => Math.round(b.getBoundingClientRect().top))).size);
            """, body)

    def in_window(self, element):
        """Whether the whole element lies inside the window."""
        return self.driver.execute_script(
            "const b = arguments[0].getBoundingClientRect();"
            "return b.width > 0 && b.top >= 0 && b.left >= 0 && b.bottom <= innerHeight && b.right <= innerWidth;", element)

    def focused_label(self):
        return self.driver.execute_script("const a = document.activeElement; return a ? a.getAttribute('aria-label') : null")

    # Pictures ------------------------------------------------------------------------
    def repainted(self):
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def shoot(self, shots, name, at_end=False, scroll_to=None):
        """The screen as it stands, at the default and at the minimum window size; `at_end`
        scrolls the screen to its end first, `scroll_to` (a CSS selector) to that element."""
        for label in self.at_each_size():
            if at_end:
                self.driver.execute_script("const m = document.getElementById('main'); m.scrollTop = m.scrollHeight;")
            if scroll_to:
                self.driver.execute_script("document.querySelector(arguments[0]).scrollIntoView()", scroll_to)
            self.repainted()
            self.driver.save_screenshot(os.path.join(shots, "%s_%s.png" % (name, label)))


# The steps, in the order a clerk meets them --------------------------------------------

def first_setup(w, ctx):
    w.wait_text("start-title", "First start")
    w.wait_visible("setup-form")
    w.shoot(ctx.shots, "01_first_setup")
    # Too short: the page says why, beside the form, and nothing is created.
    w.type_into("setup-password", "abc")
    w.type_into("setup-confirm", "abc")
    w.press(Keys.ENTER)
    message = w.wait_text("setup-message", "at least 6 characters")
    check("error" in w.notice_kind("setup-message"), message)
    check(w.visible("setup-form"), 'w.visible("setup-form")')
    # The Tab key leads from the first field to the second and then to the button.
    w.by_id("setup-password").click()
    w.press(Keys.TAB)
    check(w.focused_id() == "setup-confirm", w.focused_id())
    w.press(Keys.TAB)
    check(w.focused_id() == "setup-submit", w.focused_id())
    w.type_into("setup-password", PASSWORD)
    w.type_into("setup-confirm", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    check(w.visible("sign-out"), 'w.visible("sign-out")')


ALL_REMOVED = "You are signed out. The exported EFT files were removed from the export folder."


def signed_out_notice(w, text, kind):
    """The notice after a sign-out: the host's whole message once, in its kind of notice."""
    w.wait_text("start-status", "signed out")
    shown = (w.text("start-status"), w.notice_kind("start-status"))
    check(shown == (text, "notice " + kind), shown)


def sign_out(w, ctx):
    w.click("sign-out")
    w.wait_visible("login-form")
    signed_out_notice(w, ALL_REMOVED, "info")
    check(not w.visible("nav"), 'not w.visible("nav")')
    w.shoot(ctx.shots, "02_sign_in")


def sign_in_wrong_then_right(w, ctx):
    w.type_into("login-password", "not the password").send_keys(Keys.ENTER)
    message = w.wait_text("login-message", "Invalid credentials")
    check("error" in w.notice_kind("login-message"), message)
    check(w.by_id("login-password").get_attribute("aria-invalid") == "true", 'w.by_id("login-password").get_attribute("aria-invalid") == "true"')
    w.shoot(ctx.shots, "03_sign_in_refused")
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    w.wait_text("jobs-body", "No jobs yet")


def settings_save(w, ctx):
    w.go("settings")
    w.wait("the settings to load", lambda: w.by_id("set-smtp_port").get_attribute("value") == "587")
    check(w.text("smtp-password-state") == "Password: not set.", 'w.text("smtp-password-state") == "Password: not set."')
    w.type_into("set-export_folder", ctx.exports)
    w.type_into("set-smtp_server", "127.0.0.1")
    w.type_into("set-smtp_port", "not a port")
    w.type_into("set-sender_name", "Accounts Payable")
    w.type_into("set-company_name", "Northwind Farms")
    w.type_into("set-email_subject_template", "Payment from {company_name} for {vendor_name}")
    preview = w.wait_text("template-preview", "Payment from Northwind Farms for ABC Supplies Inc.")
    check("Hello ABC Supplies Inc., we send you EFT for 1,234.56" in preview, preview)
    # A port that is no number is refused on the page, beside the field, before anything is stored.
    w.click("settings-save")
    w.wait_text("save-message", "The port must be a whole number")
    check(w.by_id("set-smtp_port").get_attribute("aria-invalid") == "true", 'w.by_id("set-smtp_port").get_attribute("aria-invalid") == "true"')
    w.type_into("set-smtp_port", str(ctx.smtp_port))
    w.click("settings-save")
    message = w.wait_text("save-message", "Settings saved.")
    check("ok" in w.notice_kind("save-message"), message)
    # What the host stored is what the form shows after a fresh load.
    w.go("jobs")
    w.go("settings")
    w.wait("the saved server", lambda: w.by_id("set-smtp_server").get_attribute("value") == "127.0.0.1")
    check(w.by_id("set-smtp_port").get_attribute("value") == str(ctx.smtp_port), 'w.by_id("set-smtp_port").get_attribute("value") == str(ctx.smtp_port)')
    check(w.by_id("set-export_folder").get_attribute("value") == ctx.exports, 'w.by_id("set-export_folder").get_attribute("value") == ctx.exports')
    check(w.by_id("set-email_subject_template").get_attribute("value") == "Payment from {company_name} for {vendor_name}", 'w.by_id("set-email_subject_template").get_attribute("value") == "Payment from {company_name} for {vendor_name}"')
    w.shoot(ctx.shots, "04_settings")
    # The database backup and the data folder (only reported under the test runner).
    w.click("settings-backup")
    w.wait_text("tools-message", "Backup created: ")
    check("ok" in w.notice_kind("tools-message"), w.text("tools-message"))
    w.click("settings-open-data")
    w.wait_text("tools-message", "Opened data directory (simulated): ")
    w.shoot(ctx.shots, "04_settings_end", at_end=True)
    w.driver.execute_script("document.getElementById('main').scrollTop = 0")


def smtp_test(w, ctx):
    # The button cannot start a second test while one runs (the server sees one connection).
    check(w.click_twice(w.by_id("settings-test-smtp")), 'w.click_twice(w.by_id("settings-test-smtp"))')
    message = w.wait_text("smtp-test-result", "SMTP connection test successful.")
    check("ok" in w.notice_kind("smtp-test-result"), message)
    w.idle()
    # Now the converted job offers its notices, and the hint is gone.
    w.go("jobs")
    state = notify_state(w, "payments.xlsx")
    check(state == {"disabled": False, "hint": ""}, state)


def notify_state(w, name):
    """The "Send notices" button of a job row: whether it is off, and the hint beside it."""
    return w.driver.execute_script(
        Window.FIND_BUTTON + """
        const hint = button && button.closest('td').querySelector('.action-hint');
        return button && { disabled: button.disabled, hint: hint ? hint.textContent : '' };
        """, "jobs-body", name, "Send notices")


def vendor_import(w, ctx):
    w.go("vendors")
    w.drop_file(os.path.join(ctx.fixtures, "vendors.csv"), "text/csv")
    message = w.wait_text("vendors-message", "Import complete: 2 added, 0 updated, 0 skipped.")
    check("ok" in w.notice_kind("vendors-message"), message)
    w.idle()
    w.wait("the imported vendors", lambda: w.row_of("vendors-body", "Acme Ltd") is not None)
    acme = w.row_of("vendors-body", "Acme Ltd")
    cells = [cell.text for cell in acme.find_elements(By.TAG_NAME, "td")]
    check(cells[2:6] == ["ap@acme.example", "003", "11111", "\u2022\u2022\u2022\u2022 2222"], cells)
    # A name that looks like markup is shown as those characters and never runs.
    hostile = w.row_of("vendors-body", ctx.hostile_name)
    check(hostile is not None, w.text("vendors-body"))
    check(w.driver.execute_script("return document.querySelectorAll('#vendors-body img').length") == 0, 'w.driver.execute_script("return document.querySelectorAll(\'#vendors-body img\').length") == 0')
    check(w.driver.execute_script("return window.__hostile === undefined"), 'w.driver.execute_script("return window.__hostile === undefined")')
    w.shoot(ctx.shots, "05_vendors")


def upload_and_convert(w, ctx):
    w.go("jobs")
    w.drop_file(os.path.join(ctx.fixtures, "payments.xlsx"),
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    w.wait_text("jobs-message", "Uploaded payments.xlsx")
    w.idle()
    w.wait("the uploaded job", lambda: w.row_of("jobs-body", "payments.xlsx") is not None)
    row = w.row_of("jobs-body", "payments.xlsx")
    check(row.get_attribute("data-status") == "uploaded", 'row.get_attribute("data-status") == "uploaded"')
    # A second click while it runs starts nothing (the statistics count the payments once).
    check(w.press_twice_in_row("jobs-body", "payments.xlsx", "Convert"), 'w.press_twice_in_row("jobs-body", "payments.xlsx", "Convert")')
    message = w.wait_text("jobs-message", "Conversion successful. File exported to: " + ctx.exports)
    check("ok" in w.notice_kind("jobs-message"), message)
    w.idle()
    w.wait("the converted status", lambda: w.row_of("jobs-body", "payments.xlsx").get_attribute("data-status") == "converted")
    badge = w.row_of("jobs-body", "payments.xlsx").find_element(By.CSS_SELECTOR, ".badge")
    check(badge.text == "Converted", badge.text)
    colour = w.driver.execute_script("return getComputedStyle(arguments[0]).backgroundColor", badge)
    check(colour == "rgb(76, 175, 80)", colour)
    exported = [name for name in os.listdir(ctx.exports) if name.endswith("_Quorvane.csv")]
    check(len(exported) == 1, exported)
    # No connection test has passed since the server was saved: the notices are not offered,
    # and the row says why.
    state = notify_state(w, "payments.xlsx")
    check(state == {"disabled": True, "hint": "Needs a passed e-mail connection test in Settings."}, state)
    w.shoot(ctx.shots, "06_jobs_converted")


def csv_view(w, ctx):
    w.press_in_row("jobs-body", "payments.xlsx", "View CSV")
    w.wait("the CSV view", lambda: w.by_id("csv-dialog").get_attribute("open") is not None)
    check(w.text("csv-summary") == "2 payment records, total 1,254.50.", w.text("csv-summary"))
    raw = w.text("csv-raw")
    lines = raw.split("\n")
    check(lines[0].startswith("C,430,123450,") and ",Acme Ltd," in lines[0] and lines[0].endswith(",003,11111,222222"), raw)
    with open(os.path.join(ctx.exports, [n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")][0])) as handle:
        check(handle.read() == raw, "the view differs from the exported file")
    headers = [th.text for th in w.by_id("csv-head").find_elements(By.TAG_NAME, "th")]
    check(headers[0] == "Debit/credit" and headers[-1] == "Receiver account number", headers)
    w.shoot(ctx.shots, "07_csv_view")
    # Escape closes the dialog and gives the focus back to the button that opened it.
    w.press(Keys.ESCAPE)
    w.wait("the CSV view to close", lambda: w.by_id("csv-dialog").get_attribute("open") is None)
    # The closed view keeps no account number on the page.
    check(csv_view_left(w) == "", csv_view_left(w))


def csv_view_left(w):
    """What the page still holds of the last EFT file viewed."""
    return w.driver.execute_script(
        "return ['csv-summary', 'csv-head', 'csv-body', 'csv-raw'].map((id) => document.getElementById(id).textContent).join('')")


def missing_vendor(w, ctx):
    w.drop_file(os.path.join(ctx.fixtures, "missing.xlsx"),
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    w.wait_text("jobs-message", "Uploaded missing.xlsx")
    w.idle()
    w.wait("the second job", lambda: w.row_of("jobs-body", "missing.xlsx") is not None)
    w.press_in_row("jobs-body", "missing.xlsx", "Convert")
    message = w.wait_text("jobs-message", "Conversion halted: 1 vendors are missing required details.")
    check("error" in w.notice_kind("jobs-message"), message)
    w.idle()
    w.wait("the missing-vendor status",
           lambda: w.row_of("jobs-body", "missing.xlsx").get_attribute("data-status") == "missing_vendors")
    row = w.row_of("jobs-body", "missing.xlsx")
    badge = row.find_element(By.CSS_SELECTOR, ".badge")
    check(badge.text == "Missing Vendor Details", badge.text)
    job_id = row.get_attribute("data-job-id")
    detail = w.driver.find_element(By.CSS_SELECTOR, "tr[data-detail-of='%s'] pre" % job_id).text
    # The whole sentence, with the vendor's name, as the conversion stored it.
    check(detail == ("Missing vendor banking details detected. The following vendor(s) were added to your vendor list "
                     "and are awaiting account details: Nobody Known Inc. Open Vendors to fill in Institution, Transit, "
                     "and Account, then re-run Convert."), detail)
    w.shoot(ctx.shots, "08_jobs_missing_vendor")


def notify(w, ctx):
    check(w.press_twice_in_row("jobs-body", "payments.xlsx", "Send notices"), 'w.press_twice_in_row("jobs-body", "payments.xlsx", "Send notices")')
    message = w.wait_text("jobs-message", "payments.xlsx: ", timeout=TIMEOUT)
    w.idle()
    check("error" not in w.notice_kind("jobs-message"), w.text("jobs-message"))
    w.wait("the notified status", lambda: w.row_of("jobs-body", "payments.xlsx").get_attribute("data-status") == "notified")
    ctx.report["notify_message"] = w.text("jobs-message")
    w.shoot(ctx.shots, "09_jobs_notified")


def vendor_edit_with_error(w, ctx):
    w.go("vendors")
    w.wait("the vendor list", lambda: w.row_of("vendors-body", "Nobody Known Inc") is not None)
    w.press_in_row("vendors-body", "Nobody Known Inc", "Edit")
    w.wait("the vendor form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    check(w.focused_id() == "vf-name", w.focused_id())
    w.type_into("vf-institution_number", "0000")
    w.type_into("vf-transit_number", "12345")
    w.type_into("vf-account_number", "987654321").send_keys(Keys.ENTER)
    message = w.wait_text("vendor-form-message", "Institution number must be 1-3 digits")
    check(w.by_id("vf-institution_number").get_attribute("aria-invalid") == "true", 'w.by_id("vf-institution_number").get_attribute("aria-invalid") == "true"')
    check(w.text("vf-institution_number-error") == "Institution number must be 1-3 digits", w.text("vf-institution_number-error"))
    check(w.by_id("vendor-dialog").get_attribute("open") is not None, "the form closed on a refusal")
    w.shoot(ctx.shots, "10_vendor_form_error")
    w.type_into("vf-institution_number", "004").send_keys(Keys.ENTER)
    w.wait("the form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)
    w.wait_text("vendors-message", "Vendor 'Nobody Known Inc' updated successfully.")
    w.idle()
    cells = [c.text for c in w.row_of("vendors-body", "Nobody Known Inc").find_elements(By.TAG_NAME, "td")]
    check(cells[3:6] == ["004", "12345", "\u2022\u2022\u2022\u2022 4321"], cells)
    # Escape closes an open form without saving.
    w.click("vendors-add")
    w.wait("the add form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    w.press(Keys.ESCAPE)
    w.wait("the add form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)


def statistics_and_about(w, ctx):
    w.go("stats")
    w.wait("the figures", lambda: w.text("stat-jobs") == "2")
    check(w.text("stat-vendors") == "3", w.text("stat-vendors"))
    check(w.text("stat-payments") == "2", w.text("stat-payments"))
    check(w.text("stat-saved") == "0 min 30 s", w.text("stat-saved"))
    w.shoot(ctx.shots, "11_statistics")
    w.go("about")
    w.wait("the terms", lambda: len(w.text("about-terms")) > 500)
    check(w.text("about-app").startswith("Quorvane "), w.text("about-app"))
    w.shoot(ctx.shots, "12_about")


def names_shown(w, body):
    return w.driver.execute_script(
        "return [...document.querySelectorAll('#' + arguments[0] + ' .name')].map((e) => e.textContent)", body)


def lists_page_sort_search_delete(w, ctx):
    # Five jobs at two per page, by file name: each page shows its own two, the last one the
    # fifth, and "Previous page" walks back through the same pages.
    XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    w.go("jobs")
    for name in ("p3.xlsx", "p4.xlsx", "p5.xlsx"):
        w.drop_file(os.path.join(ctx.fixtures, "payments.xlsx"), XLSX, name)
        w.wait_text("jobs-message", "Uploaded " + name)
        w.idle()
    w.go("settings")
    w.wait("the settings to load", lambda: w.by_id("set-jobs_per_page").get_attribute("value") == "12")
    w.type_into("set-jobs_per_page", "2")
    w.click("settings-save")
    w.wait_text("save-message", "Settings saved.")
    w.go("jobs")
    w.driver.find_element(By.CSS_SELECTOR, "#jobs-table th[data-sort='input_filename'] button").click()
    pages = [
        ("Page 1 of 3 (1\u20132 of 5)", ["missing.xlsx", "p3.xlsx"]),
        ("Page 2 of 3 (3\u20134 of 5)", ["p4.xlsx", "p5.xlsx"]),
        ("Page 3 of 3 (5\u20135 of 5)", ["payments.xlsx"]),
    ]

    def on_page(info, names):
        w.wait("the page '%s' with %s" % (info, names),
               lambda: w.text("jobs-page-info") == info and names_shown(w, "jobs-body") == names)
        w.idle()
        check(names_shown(w, "jobs-body") == names, (info, names_shown(w, "jobs-body")))

    on_page(*pages[0])
    check(w.by_id("jobs-prev").get_attribute("disabled") is not None, "Previous page is on at the first page")
    for info, names in pages[1:]:
        w.click("jobs-next")
        on_page(info, names)
    check(w.by_id("jobs-next").get_attribute("disabled") is not None, "Next page is on at the last page")
    for info, names in reversed(pages[:-1]):
        w.click("jobs-prev")
        on_page(info, names)
    # Sorting again turns the order round and starts on the first page.
    w.click("jobs-next")
    on_page(*pages[1])
    w.driver.find_element(By.CSS_SELECTOR, "#jobs-table th[data-sort='input_filename'] button").click()
    on_page("Page 1 of 3 (1\u20132 of 5)", ["payments.xlsx", "p5.xlsx"])
    # A search narrows the list and its count.
    w.type_into("jobs-search", "missing").send_keys(Keys.ENTER)
    w.wait_text("jobs-page-info", "Page 1 of 1 (1\u20131 of 1)")
    check(names_shown(w, "jobs-body") == ["missing.xlsx"], 'names_shown(w, "jobs-body") == ["missing.xlsx"]')
    # Escape in the confirmation keeps the job; the confirmed deletion removes it.
    w.press_in_row("jobs-body", "missing.xlsx", "Delete")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    check(w.focused_id() == "confirm-cancel", w.focused_id())
    w.press(Keys.ESCAPE)
    w.wait("the confirmation to close", lambda: w.by_id("confirm-dialog").get_attribute("open") is None)
    check(w.row_of("jobs-body", "missing.xlsx") is not None, 'w.row_of("jobs-body", "missing.xlsx") is not None')
    w.press_in_row("jobs-body", "missing.xlsx", "Delete")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    w.click("confirm-ok")
    w.wait_text("jobs-message", "Job deleted successfully.")
    w.idle()
    w.wait_text("jobs-body", "No job matches this search.")
    w.type_into("jobs-search", "").send_keys(Keys.ENTER)
    w.wait("the remaining jobs", lambda: names_shown(w, "jobs-body") == ["payments.xlsx", "p5.xlsx"])
    # Several vendors at once: the selection boxes and the confirmed deletion.
    w.go("vendors")
    w.wait("the vendor list", lambda: w.row_of("vendors-body", ctx.hostile_name) is not None)
    for name in (ctx.hostile_name, "Nobody Known Inc"):
        w.row_of("vendors-body", name).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
    check(w.text("vendors-delete-selected") == "Delete selected (2)", 'w.text("vendors-delete-selected") == "Delete selected (2)"')
    w.click("vendors-delete-selected")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    w.click("confirm-ok")
    w.wait("the deletion", lambda: names_shown(w, "vendors-body") == ["Acme Ltd"])
    check("ok" in w.notice_kind("vendors-message"), w.text("vendors-message"))


def native_dialogs(w, ctx):
    """Every button that asks the desktop for a file or folder, with the chooser answered
    through the accessibility bus as a user answers it."""
    import chooser
    picked = os.path.join(ctx.work, "picked")
    os.makedirs(picked, exist_ok=True)
    # A cancelled chooser does nothing and says nothing.
    w.go("vendors")
    before = w.text("vendors-message")
    w.start_click("vendors-import")
    chooser.choose("Select vendor CSV file", "", "Cancel")
    w.idle()
    check(w.text("vendors-message") == before, w.text("vendors-message"))
    # The vendor book to a CSV file named in the save chooser.
    vendors_csv = os.path.join(picked, "vendor-book.csv")
    w.start_click("vendors-export")
    chooser.choose("Export vendors", vendors_csv, "Save")
    w.wait_text("vendors-message", "Successfully exported 3 vendors to " + vendors_csv + ".")
    check("ok" in w.notice_kind("vendors-message"), w.text("vendors-message"))
    with open(vendors_csv, newline="") as handle:
        exported = list(csv.DictReader(handle))
    check(sorted(row["name"] for row in exported) == sorted(["Acme Ltd", "Nobody Known Inc", ctx.hostile_name]), exported)
    check(os.stat(vendors_csv).st_mode & 0o077 == 0, oct(os.stat(vendors_csv).st_mode))
    # The e-mail settings out to a file and back in: the import restores the saved sender.
    w.go("settings")
    email_file = os.path.join(picked, "mail-settings.txt")
    w.start_click("settings-export-email")
    chooser.choose("Export e-mail settings", email_file, "Save")
    w.wait_text("tools-message", "Email settings exported to: " + email_file)
    check("ok" in w.notice_kind("tools-message"), w.text("tools-message"))
    with open(email_file) as handle:
        text = handle.read()
    check("127.0.0.1" in text and str(ctx.smtp_port) in text, text)
    w.type_into("set-sender_name", "Somebody Else")
    w.click("settings-save")
    w.wait_text("save-message", "Settings saved.")
    w.start_click("settings-import-email")
    chooser.choose("Import e-mail settings", email_file, "Open")
    w.wait_text("tools-message", "Test the connection before sending notices.")
    check("ok" in w.notice_kind("tools-message"), w.text("tools-message"))
    w.wait("the imported sender", lambda: w.by_id("set-sender_name").get_attribute("value") == "Accounts Payable")
    # "Choose folder..." sets the export folder at once; the second choice puts it back.
    other = os.path.join(picked, "other-exports")
    os.makedirs(other, exist_ok=True)
    for folder in (other, ctx.exports):
        w.start_click("settings-browse-folder")
        chooser.choose("Select export folder", folder, "Select")
        w.wait_text("settings-message", "Export folder set to " + folder)
        check(w.by_id("set-export_folder").get_attribute("value") == folder, w.by_id("set-export_folder").get_attribute("value"))
    w.go("jobs")
    w.go("settings")
    w.wait("the stored export folder", lambda: w.by_id("set-export_folder").get_attribute("value") == ctx.exports)
    # A backup into a chosen folder.
    backups = os.path.join(picked, "backups")
    os.makedirs(backups, exist_ok=True)
    w.start_click("settings-backup-to")
    chooser.choose("Select backup folder", backups, "Select")
    message = w.wait_text("tools-message", "Backup created: " + backups + os.sep)
    made = os.listdir(backups)
    check(len(made) == 1 and os.path.getsize(os.path.join(backups, made[0])) > 0, (made, message))


def swallowed_failures(w, ctx):
    """What the host answers when a call fails reaches the place the user is looking."""
    # A sign-out after which the host could not look for exported files left behind warns.
    unchecked = "You are signed out, but the export folder could not be checked for exported EFT files."
    w.host_gives("logout", {"success": True, "message": unchecked, "removed_files": 0, "files_left": None})
    w.click("sign-out")
    w.wait_visible("login-form")
    signed_out_notice(w, unchecked, "warning")
    w.host_answers()
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    # A sign-out that fails says so (and not that the files were removed); settings that
    # cannot be read at the next sign-in are named on the job screen.
    w.host_fails("logout", "The clean-up could not finish")
    w.host_fails("get_settings", "The settings store is locked")
    w.click("sign-out")
    w.wait_visible("login-form")
    status = w.wait_text("start-status", "The sign-out did not finish: The clean-up could not finish")
    check("error" in w.notice_kind("start-status") and "removed" not in status, status)
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    message = w.wait_text("jobs-message", "The settings could not be read: The settings store is locked")
    check("error" in w.notice_kind("jobs-message"), message)
    w.host_answers()
    w.idle()
    # Saving: the debug switch that the running program refused, and the reload that failed.
    w.go("settings")
    w.host_fails("set_debug_logging", "Logging cannot be switched")
    w.by_id("set-debug_logging").click()
    w.host_fails("get_settings", "Reading failed")
    w.click("settings-save")
    message = w.wait_text("save-message", "Some settings were not saved:")
    check("Debug logging is stored but not switched in the running program: Logging cannot be switched" in message, message)
    check("The saved settings could not be read back: Reading failed" in message, message)
    check("error" in w.notice_kind("save-message"), message)
    w.host_answers()
    w.by_id("set-debug_logging").click()
    w.click("settings-save")
    w.wait_text("save-message", "Settings saved.")
    # The support address that no mail program opens.
    w.go("about")
    w.wait("the support address", lambda: "@" in w.text("about-mail"))
    w.host_fails("open_external_url", "No program handles mailto links")
    w.click("about-mail")
    message = w.wait_text("about-message", "The e-mail program could not be opened: No program handles mailto links")
    check("error" in w.notice_kind("about-message"), message)
    w.host_answers()
    w.go("jobs")


def long_names(w, ctx):
    """A file name without spaces and a vendor name of thousands of characters wrap inside
    their column: the actions stay in the window at both sizes."""
    long_file = "zz" + "LongPaymentReportWithoutAnySpaces" * 7 + ".xlsx"
    w.go("jobs")
    w.drop_file(os.path.join(ctx.fixtures, "payments.xlsx"),
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", long_file)
    w.wait_text("jobs-message", "Uploaded " + long_file)
    w.idle()
    w.wait("the long job", lambda: w.row_of("jobs-body", long_file) is not None)
    w.go("vendors")
    long_vendor = "Vendor" + "x" * 3000
    w.click("vendors-add")
    w.wait("the add form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    w.driver.execute_script("document.getElementById('vf-name').value = arguments[0]", long_vendor)
    w.type_into("vf-email", "long@example.com")
    w.click("vendor-save")
    w.wait("the form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)
    w.idle()
    w.wait("the long vendor", lambda: w.row_of("vendors-body", long_vendor) is not None)
    # Notices and titles show the name cut with an ellipsis; the form and the list keep it whole.
    shown = long_vendor[:79] + "\u2026"
    check(w.text("vendors-message") == "Vendor '" + shown + "' added successfully.", w.text("vendors-message"))
    w.press_in_row("vendors-body", long_vendor, "Edit")
    w.wait("the edit form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    check(w.text("vendor-dialog-title") == "Edit vendor " + shown, w.text("vendor-dialog-title"))
    check(w.by_id("vf-name").get_attribute("value") == long_vendor, "the form lost part of the name")
    cancel = w.driver.find_element(By.CSS_SELECTOR, "#vendor-dialog footer button[data-close]")
    for label in w.at_each_size():
        check(w.in_window(w.by_id("vendor-save")) and w.in_window(cancel), (label, "Save or Cancel is out of the window"))
        check(w.driver.execute_script("return document.getElementById('vendors-message').getBoundingClientRect().height") < 130,
              (label, "the notice is tall"))
        w.driver.save_screenshot(os.path.join(ctx.shots, "14_long_vendor_edit_%s.png" % label))
    w.press(Keys.ESCAPE)
    w.wait("the edit form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)
    for screen, body in (("jobs", "jobs-body"), ("vendors", "vendors-body")):
        w.go(screen)
        for label in w.at_each_size():
            check(w.overflow(body) == [], (screen, label, w.overflow(body)))
            # The actions keep their width: one line in the default window, two in the smallest.
            lines = w.action_lines(body)
            check(lines and all(n <= (1 if label == "default" else 2) for n in lines), (screen, label, lines))
        w.shoot(ctx.shots, "13_long_names_" + screen, scroll_to="#%s-table" % screen)
        w.driver.execute_script("document.getElementById('main').scrollTop = 0")
    w.go("jobs")


def keyboard_upload_and_wide_csv(w, ctx):
    """Upload, Convert and View CSV from the keyboard: after each redraw the focus stays on
    the job. The view of a file of sixty payments keeps its numbers on one line and scrolls
    sideways inside the visible part of the dialog."""
    import chooser
    w.go("jobs")
    w.driver.execute_script("setTimeout(() => { const b = document.getElementById('jobs-upload'); b.focus(); b.click(); }, 0)")
    chooser.choose("Select payment report", os.path.join(ctx.fixtures, "sixty.xlsx"), "Open")
    w.wait_text("jobs-message", "Uploaded")
    check(w.text("jobs-message") == "Uploaded sixty.xlsx. Convert it to make the EFT file.", w.text("jobs-message"))
    w.idle()
    w.wait("the focus on the new job", lambda: w.focused_label() == "Convert sixty.xlsx")
    w.shoot(ctx.shots, "16_jobs_chooser_upload")
    check(w.focused_label() == "Convert sixty.xlsx", w.focused_label())
    w.press(Keys.ENTER)
    message = w.wait_text("jobs-message", "sixty.xlsx: Conversion successful.")
    # The export was written, not only the preview.
    check(message.startswith("sixty.xlsx: Conversion successful. File exported to: " + ctx.exports + os.sep)
          and message.endswith(".csv") and "ok" in w.notice_kind("jobs-message"), message)
    w.idle()
    w.repainted()
    check(w.focused_label() == "Convert sixty.xlsx", w.focused_label())
    w.press(Keys.TAB)
    check(w.focused_label() == "View the EFT file of sixty.xlsx", w.focused_label())
    w.press(Keys.ENTER)
    w.wait("the CSV view", lambda: w.by_id("csv-dialog").get_attribute("open") is not None)
    check(w.text("csv-summary") == "60 payment records, total 717,884.40.", w.text("csv-summary"))
    views = {}
    for label in w.at_each_size():
        view = w.driver.execute_script(
            """
            const wrap = document.querySelector('#csv-dialog .table-wrap');
            const body = document.querySelector('#csv-dialog .dialog-body').getBoundingClientRect();
            const lines = (cell) => { const range = document.createRange(); range.selectNodeContents(cell); return range.getClientRects().length; };
            const numbers = [...document.querySelectorAll('#csv-body td')].filter((cell) => /^\\d+$/.test(cell.textContent));
            const box = wrap.getBoundingClientRect();
            const out = {
              numbers: numbers.length, wrapped: numbers.filter((cell) => lines(cell) > 1).map((cell) => cell.textContent),
              sideways: wrap.scrollWidth > wrap.clientWidth,
              // The frame's lower edge, where its sideways scroll bar runs, is in view.
              frameInView: box.bottom <= body.bottom + 1 && body.bottom <= innerHeight && box.top >= body.top - 1,
            };
            wrap.scrollLeft = wrap.scrollWidth;
            const last = document.querySelector('#csv-head th:last-child').getBoundingClientRect();
            out.lastColumnReached = last.right <= box.right + 1 && last.left >= box.left - 1 && last.right <= innerWidth;
            return out;
            """)
        views[label] = view
        w.driver.save_screenshot(os.path.join(ctx.shots, "15_csv_view_wide_%s.png" % label))
        w.driver.execute_script("document.querySelector('#csv-dialog .table-wrap').scrollLeft = 0")
    check(all(v["numbers"] >= 60 * 6 and v["wrapped"] == [] and v["frameInView"] and v["lastColumnReached"]
              for v in views.values()), views)
    w.press(Keys.ESCAPE)
    w.wait("the CSV view to close", lambda: w.by_id("csv-dialog").get_attribute("open") is None)
    # An empty file is refused by name, on either screen, and nothing is sent: no job is
    # made and the vendor list stays as it was.
    empty_book = os.path.join(ctx.work, "empty.xlsx")
    empty_csv = os.path.join(ctx.work, "empty.csv")
    for path in (empty_book, empty_csv):
        open(path, "wb").close()
    w.drop_file(empty_book, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    message = w.wait_text("jobs-message", "Not uploaded: empty.xlsx is empty.")
    check(message == "Not uploaded: empty.xlsx is empty." and "error" in w.notice_kind("jobs-message"), message)
    w.idle()
    check(w.row_of("jobs-body", "empty.xlsx") is None, 'w.row_of("jobs-body", "empty.xlsx") is None')
    w.go("vendors")
    w.idle()
    vendors_before = w.text("vendors-body")
    w.drop_file(empty_csv, "text/csv")
    w.wait_visible("screen-vendors")
    message = w.wait_text("vendors-message", "Not imported: empty.csv is empty.")
    check(message == "Not imported: empty.csv is empty." and "error" in w.notice_kind("vendors-message"), message)
    w.idle()
    check(w.text("vendors-body") == vendors_before, w.text("vendors-body"))
    w.go("jobs")


def find_job(w, name):
    """Searches the job list for `name` so that its row is on the page."""
    w.go("jobs")
    w.type_into("jobs-search", name).send_keys(Keys.ENTER)
    w.wait("the job " + name, lambda: w.row_of("jobs-body", name) is not None)
    w.idle()


def sign_out_while_converting(w, ctx):
    """A conversion still on its way at sign-out: after the next sign-in its answer is
    dropped, never drawn on the new visit's screen."""
    find_job(w, "payments.xlsx")
    stuck = os.path.join(ctx.exports, "stuck_Quorvane.csv")
    os.makedirs(os.path.join(stuck, "inside"))
    w.watch_dropped()
    started = w.driver.execute_script(
        Window.FIND_BUTTON + """
        if (!button || button.disabled) return false;
        button.click();
        document.getElementById('sign-out').click();
        return true;
        """, "jobs-body", "payments.xlsx", "Convert")
    check(started, "the conversion could not be started")
    w.wait_visible("login-form")
    # The conversion's own export is cleaned up after it; the folder that stands in the way
    # is an export the program cannot remove, and the notice warns of it.
    signed_out_notice(w, "You are signed out, but 1 exported EFT file(s) could not be removed from the export folder.",
                      "warning")
    w.shoot(ctx.shots, "17_signed_out_files_left")
    shutil.rmtree(stuck)
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.wait("the old conversion's answer", lambda: "convert_job" in w.dropped())
    w.idle()
    w.repainted()
    message = w.text("jobs-message")
    check("payments.xlsx" not in message and "Not authenticated" not in message and "onver" not in message, message)
    check(w.driver.execute_script("return document.getElementById('activity').hidden"), w.text("activity"))
    find_job(w, "payments.xlsx")
    w.press_in_row("jobs-body", "payments.xlsx", "Convert")  # it is offered again, not "Converting..."
    w.wait_text("jobs-message", "Conversion successful.")
    w.idle()


def password_change(w, ctx):
    w.go("settings")
    w.type_into("new-password", "new secret 99")
    w.type_into("new-password-confirm", "new secret 98").send_keys(Keys.ENTER)
    w.wait_text("password-message", "The two passwords are not the same.")
    w.type_into("new-password-confirm", "new secret 99").send_keys(Keys.ENTER)
    w.wait_text("password-message", "Password updated")
    # The stored bank numbers still open under the new password after a fresh sign-in.
    w.click("sign-out")
    w.wait_visible("login-form")
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_text("login-message", "Invalid credentials")
    w.type_into("login-password", "new secret 99").send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    w.go("vendors")
    w.wait("the vendor list", lambda: w.row_of("vendors-body", "Acme Ltd") is not None)
    cells = [c.text for c in w.row_of("vendors-body", "Acme Ltd").find_elements(By.TAG_NAME, "td")]
    check(cells[5] == "\u2022\u2022\u2022\u2022 2222", cells)


def final_sign_out(w, ctx):
    w.go("jobs")
    w.click("jobs-open-folder")
    w.wait_text("jobs-message", "Opened export folder (simulated): " + ctx.exports)
    # A job converted once more, so the sign-out has an exported file to clean up.
    find_job(w, "payments.xlsx")
    w.press_in_row("jobs-body", "payments.xlsx", "Convert")
    w.wait_text("jobs-message", "Conversion successful.")
    w.idle()
    check([n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")], '[n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")]')
    w.click("sign-out")
    w.wait_visible("login-form")
    # The clean-up at sign-out removes the exported files; nothing of the user's data stays on the page.
    w.wait("the export folder to be cleaned",
           lambda: not [n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")])
    check(w.text("jobs-body") == "" and w.text("vendors-body") == "", (w.text("jobs-body"), w.text("vendors-body")))
    check(csv_view_left(w) == "", csv_view_left(w))


STEPS = [
    first_setup, sign_out, sign_in_wrong_then_right, settings_save, vendor_import, upload_and_convert, csv_view,
    smtp_test, missing_vendor, notify, vendor_edit_with_error, statistics_and_about, native_dialogs,
    swallowed_failures, lists_page_sort_search_delete, long_names, keyboard_upload_and_wide_csv,
    sign_out_while_converting, password_change,
    final_sign_out,
]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("--exports", required=True)
    parser.add_argument("--smtp-port", type=int, required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--hostile-name", required=True)
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    ctx = Context()
    ctx.fixtures, ctx.exports, ctx.smtp_port, ctx.shots = args.fixtures, args.exports, args.smtp_port, args.shots
    ctx.hostile_name = args.hostile_name
    ctx.work = args.work
    ctx.report = {"passed": []}

    window = Window(args.program, args.work)
    status = 0
    try:
        window.driver.set_window_size(*DEFAULT_SIZE)
        for step in STEPS:
            try:
                step(window, ctx)
            except Exception as error:  # a failed step ends the run with what the page showed
                status = 1
                ctx.report["failed"] = step.__name__
                ctx.report["error"] = "".join(traceback.format_exception_only(type(error), error)).strip()
                ctx.report["trace"] = traceback.format_exc()
                try:
                    ctx.report["page_text"] = window.driver.execute_script("return document.body.innerText")
                    window.driver.save_screenshot(os.path.join(args.shots, "FAILED_" + step.__name__ + ".png"))
                except WebDriverException:
                    pass
                break
            ctx.report["passed"].append(step.__name__)
    finally:
        try:
            window.quit()
        except WebDriverException as error:
            ctx.report["quit_error"] = str(error)
            status = status or 1
    print(json.dumps(ctx.report, indent=1))
    sys.exit(status)


if __name__ == "__main__":
    main()
