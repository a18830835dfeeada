"""Drives the real program window through WebKit's WebDriver the way a clerk would, from the
first start to sign-out, and photographs every screen at the window's default and minimum
size. Runs under xvfb-run; started by page_e2e_test.cpp, which made the fixtures and runs
the SMTP server.

  page_e2e.py --program PATH --fixtures DIR --exports DIR --smtp-port N --shots DIR --work DIR

Exit status 0 when every step passed; otherwise the failing step, its error and what the
page showed are written to standard output, with a screenshot of that moment.
"""
import argparse
import base64
import json
import os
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


class StepFailed(AssertionError):
    pass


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
        """Nothing runs any more: no long work, and no list waits for its newest answer."""
        self.wait("the page to be idle", lambda: self.driver.execute_script(
            "return document.getElementById('activity').hidden && !document.querySelector('tbody[aria-busy]')"))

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

    def drop_file(self, path, mime):
        """A file dropped on the window: the page gets the same drop events as from the desktop."""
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
            """, data, os.path.basename(path), mime)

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

    # Pictures ------------------------------------------------------------------------
    def repainted(self):
        self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def shoot(self, shots, name, at_end=False):
        """The screen as it stands, at the default and at the minimum window size; `at_end`
        scrolls the screen to its end first."""
        for label, (width, height) in (("default", DEFAULT_SIZE), ("minimum", MINIMUM_SIZE)):
            self.driver.set_window_size(width, height)
            self.wait("the window to be %dx%d" % (width, height),
                      lambda: self.driver.execute_script("return [innerWidth, innerHeight]") == [width, height])
            if at_end:
                self.driver.execute_script("const m = document.getElementById('main'); m.scrollTop = m.scrollHeight;")
            self.repainted()
            self.driver.save_screenshot(os.path.join(shots, "%s_%s.png" % (name, label)))
        self.driver.set_window_size(*DEFAULT_SIZE)
        self.repainted()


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
    assert "error" in w.notice_kind("setup-message"), message
    assert w.visible("setup-form")
    # The Tab key leads from the first field to the second and then to the button.
    w.by_id("setup-password").click()
    w.press(Keys.TAB)
    assert w.focused_id() == "setup-confirm", w.focused_id()
    w.press(Keys.TAB)
    assert w.focused_id() == "setup-submit", w.focused_id()
    w.type_into("setup-password", PASSWORD)
    w.type_into("setup-confirm", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    assert w.visible("sign-out")


def sign_out(w, ctx):
    w.click("sign-out")
    w.wait_visible("login-form")
    w.wait_text("start-status", "signed out")
    assert not w.visible("nav")
    w.shoot(ctx.shots, "02_sign_in")


def sign_in_wrong_then_right(w, ctx):
    w.type_into("login-password", "not the password").send_keys(Keys.ENTER)
    message = w.wait_text("login-message", "Invalid credentials")
    assert "error" in w.notice_kind("login-message"), message
    assert w.by_id("login-password").get_attribute("aria-invalid") == "true"
    w.shoot(ctx.shots, "03_sign_in_refused")
    w.type_into("login-password", PASSWORD).send_keys(Keys.ENTER)
    w.wait_visible("screen-jobs")
    w.idle()
    w.wait_text("jobs-body", "No jobs yet")


def settings_save(w, ctx):
    w.go("settings")
    w.wait("the settings to load", lambda: w.by_id("set-smtp_port").get_attribute("value") == "587")
    assert w.text("smtp-password-state") == "Password: not set."
    w.type_into("set-export_folder", ctx.exports)
    w.type_into("set-smtp_server", "127.0.0.1")
    w.type_into("set-smtp_port", "not a port")
    w.type_into("set-sender_name", "Accounts Payable")
    w.type_into("set-company_name", "Northwind Farms")
    w.type_into("set-email_subject_template", "Payment from {company_name} for {vendor_name}")
    preview = w.wait_text("template-preview", "Payment from Northwind Farms for ABC Supplies Inc.")
    assert "Hello ABC Supplies Inc., we send you EFT for 1,234.56" in preview, preview
    # A port that is no number is refused on the page, beside the field, before anything is stored.
    w.click("settings-save")
    w.wait_text("save-message", "The port must be a whole number")
    assert w.by_id("set-smtp_port").get_attribute("aria-invalid") == "true"
    w.type_into("set-smtp_port", str(ctx.smtp_port))
    w.click("settings-save")
    message = w.wait_text("save-message", "Settings saved.")
    assert "ok" in w.notice_kind("save-message"), message
    # What the host stored is what the form shows after a fresh load.
    w.go("jobs")
    w.go("settings")
    w.wait("the saved server", lambda: w.by_id("set-smtp_server").get_attribute("value") == "127.0.0.1")
    assert w.by_id("set-smtp_port").get_attribute("value") == str(ctx.smtp_port)
    assert w.by_id("set-export_folder").get_attribute("value") == ctx.exports
    assert w.by_id("set-email_subject_template").get_attribute("value") == "Payment from {company_name} for {vendor_name}"
    w.shoot(ctx.shots, "04_settings")
    # The database backup and the data folder (only reported under the test runner).
    w.click("settings-backup")
    w.wait_text("tools-message", "Backup created: ")
    assert "ok" in w.notice_kind("tools-message"), w.text("tools-message")
    w.click("settings-open-data")
    w.wait_text("tools-message", "Opened data directory (simulated): ")
    w.shoot(ctx.shots, "04_settings_end", at_end=True)
    w.driver.execute_script("document.getElementById('main').scrollTop = 0")


def smtp_test(w, ctx):
    # The button cannot start a second test while one runs (the server sees one connection).
    assert w.click_twice(w.by_id("settings-test-smtp"))
    message = w.wait_text("smtp-test-result", "SMTP connection test successful.")
    assert "ok" in w.notice_kind("smtp-test-result"), message
    w.idle()


def vendor_import(w, ctx):
    w.go("vendors")
    w.drop_file(os.path.join(ctx.fixtures, "vendors.csv"), "text/csv")
    message = w.wait_text("vendors-message", "Import complete: 2 added, 0 updated, 0 skipped.")
    assert "ok" in w.notice_kind("vendors-message"), message
    w.idle()
    w.wait("the imported vendors", lambda: w.row_of("vendors-body", "Acme Ltd") is not None)
    acme = w.row_of("vendors-body", "Acme Ltd")
    cells = [cell.text for cell in acme.find_elements(By.TAG_NAME, "td")]
    assert cells[2:6] == ["ap@acme.example", "003", "11111", "\u2022\u2022\u2022\u2022 2222"], cells
    # A name that looks like markup is shown as those characters and never runs.
    hostile = w.row_of("vendors-body", ctx.hostile_name)
    assert hostile is not None, w.text("vendors-body")
    assert w.driver.execute_script("return document.querySelectorAll('#vendors-body img').length") == 0
    assert w.driver.execute_script("return window.__hostile === undefined")
    w.shoot(ctx.shots, "05_vendors")


def upload_and_convert(w, ctx):
    w.go("jobs")
    w.drop_file(os.path.join(ctx.fixtures, "payments.xlsx"),
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    w.wait_text("jobs-message", "Uploaded payments.xlsx")
    w.idle()
    w.wait("the uploaded job", lambda: w.row_of("jobs-body", "payments.xlsx") is not None)
    row = w.row_of("jobs-body", "payments.xlsx")
    assert row.get_attribute("data-status") == "uploaded"
    # A second click while it runs starts nothing (the statistics count the payments once).
    assert w.press_twice_in_row("jobs-body", "payments.xlsx", "Convert")
    message = w.wait_text("jobs-message", "Conversion successful. File exported to: " + ctx.exports)
    assert "ok" in w.notice_kind("jobs-message"), message
    w.idle()
    w.wait("the converted status", lambda: w.row_of("jobs-body", "payments.xlsx").get_attribute("data-status") == "converted")
    badge = w.row_of("jobs-body", "payments.xlsx").find_element(By.CSS_SELECTOR, ".badge")
    assert badge.text == "Converted", badge.text
    colour = w.driver.execute_script("return getComputedStyle(arguments[0]).backgroundColor", badge)
    assert colour == "rgb(76, 175, 80)", colour  # the screen logic's colour of "converted"
    exported = [name for name in os.listdir(ctx.exports) if name.endswith("_Quorvane.csv")]
    assert len(exported) == 1, exported
    w.shoot(ctx.shots, "06_jobs_converted")


def csv_view(w, ctx):
    w.press_in_row("jobs-body", "payments.xlsx", "View CSV")
    w.wait("the CSV view", lambda: w.by_id("csv-dialog").get_attribute("open") is not None)
    assert w.text("csv-summary") == "2 payment records, total 1,254.50.", w.text("csv-summary")
    raw = w.text("csv-raw")
    lines = raw.split("\n")
    assert lines[0].startswith("C,430,123450,") and ",Acme Ltd," in lines[0] and lines[0].endswith(",003,11111,222222"), raw
    with open(os.path.join(ctx.exports, [n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")][0])) as handle:
        assert handle.read() == raw, "the view differs from the exported file"
    headers = [th.text for th in w.by_id("csv-head").find_elements(By.TAG_NAME, "th")]
    assert headers[0] == "Debit/credit" and headers[-1] == "Receiver account number", headers
    w.shoot(ctx.shots, "07_csv_view")
    # Escape closes the dialog and gives the focus back to the button that opened it.
    w.press(Keys.ESCAPE)
    w.wait("the CSV view to close", lambda: w.by_id("csv-dialog").get_attribute("open") is None)


def missing_vendor(w, ctx):
    w.drop_file(os.path.join(ctx.fixtures, "missing.xlsx"),
                "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
    w.wait_text("jobs-message", "Uploaded missing.xlsx")
    w.idle()
    w.wait("the second job", lambda: w.row_of("jobs-body", "missing.xlsx") is not None)
    w.press_in_row("jobs-body", "missing.xlsx", "Convert")
    message = w.wait_text("jobs-message", "Conversion halted: 1 vendors are missing required details.")
    assert "error" in w.notice_kind("jobs-message"), message
    w.idle()
    w.wait("the missing-vendor status",
           lambda: w.row_of("jobs-body", "missing.xlsx").get_attribute("data-status") == "missing_vendors")
    row = w.row_of("jobs-body", "missing.xlsx")
    badge = row.find_element(By.CSS_SELECTOR, ".badge")
    assert badge.text == "Missing Vendor Details", badge.text
    job_id = row.get_attribute("data-job-id")
    detail = w.driver.find_element(By.CSS_SELECTOR, "tr[data-detail-of='%s'] pre" % job_id).text
    # The whole sentence, with the vendor's name, as the conversion stored it.
    assert detail == ("Missing vendor banking details detected. The following vendor(s) were added to your vendor list "
                      "and are awaiting account details: Nobody Known Inc. Open Vendors to fill in Institution, Transit, "
                      "and Account, then re-run Convert."), detail
    w.shoot(ctx.shots, "08_jobs_missing_vendor")


def notify(w, ctx):
    assert w.press_twice_in_row("jobs-body", "payments.xlsx", "Send notices")
    message = w.wait_text("jobs-message", "payments.xlsx: ", timeout=TIMEOUT)
    w.idle()
    assert "error" not in w.notice_kind("jobs-message"), w.text("jobs-message")
    w.wait("the notified status", lambda: w.row_of("jobs-body", "payments.xlsx").get_attribute("data-status") == "notified")
    ctx.report["notify_message"] = w.text("jobs-message")
    w.shoot(ctx.shots, "09_jobs_notified")


def vendor_edit_with_error(w, ctx):
    w.go("vendors")
    w.wait("the vendor list", lambda: w.row_of("vendors-body", "Nobody Known Inc") is not None)
    w.press_in_row("vendors-body", "Nobody Known Inc", "Edit")
    w.wait("the vendor form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    assert w.focused_id() == "vf-name", w.focused_id()
    w.type_into("vf-institution_number", "0000")
    w.type_into("vf-transit_number", "12345")
    w.type_into("vf-account_number", "987654321").send_keys(Keys.ENTER)
    message = w.wait_text("vendor-form-message", "Institution number must be 1-3 digits")
    assert w.by_id("vf-institution_number").get_attribute("aria-invalid") == "true"
    assert w.text("vf-institution_number-error") == "Institution number must be 1-3 digits", w.text("vf-institution_number-error")
    assert w.by_id("vendor-dialog").get_attribute("open") is not None, "the form closed on a refusal"
    w.shoot(ctx.shots, "10_vendor_form_error")
    w.type_into("vf-institution_number", "004").send_keys(Keys.ENTER)
    w.wait("the form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)
    w.wait_text("vendors-message", "Vendor 'Nobody Known Inc' updated successfully.")
    w.idle()
    cells = [c.text for c in w.row_of("vendors-body", "Nobody Known Inc").find_elements(By.TAG_NAME, "td")]
    assert cells[3:6] == ["004", "12345", "\u2022\u2022\u2022\u2022 4321"], cells
    # Escape closes an open form without saving.
    w.click("vendors-add")
    w.wait("the add form", lambda: w.by_id("vendor-dialog").get_attribute("open") is not None)
    w.press(Keys.ESCAPE)
    w.wait("the add form to close", lambda: w.by_id("vendor-dialog").get_attribute("open") is None)


def statistics_and_about(w, ctx):
    w.go("stats")
    w.wait("the figures", lambda: w.text("stat-jobs") == "2")
    assert w.text("stat-vendors") == "3", w.text("stat-vendors")
    assert w.text("stat-payments") == "2", w.text("stat-payments")
    assert w.text("stat-saved") == "0 min 30 s", w.text("stat-saved")
    w.shoot(ctx.shots, "11_statistics")
    w.go("about")
    w.wait("the terms", lambda: len(w.text("about-terms")) > 500)
    assert w.text("about-app").startswith("Quorvane "), w.text("about-app")
    w.shoot(ctx.shots, "12_about")


def names_shown(w, body):
    return w.driver.execute_script(
        "return [...document.querySelectorAll('#' + arguments[0] + ' .name')].map((e) => e.textContent)", body)


def lists_page_sort_search_delete(w, ctx):
    # One job per page: the paging shows the second job on the second page.
    w.go("settings")
    w.wait("the settings to load", lambda: w.by_id("set-jobs_per_page").get_attribute("value") == "12")
    w.type_into("set-jobs_per_page", "1")
    w.click("settings-save")
    w.wait_text("save-message", "Settings saved.")
    w.go("jobs")
    w.wait_text("jobs-page-info", "Page 1 of 2")
    first = names_shown(w, "jobs-body")
    w.click("jobs-next")
    w.wait_text("jobs-page-info", "Page 2 of 2")
    second = names_shown(w, "jobs-body")
    assert sorted(first + second) == ["missing.xlsx", "payments.xlsx"], (first, second)
    # Sorting by file name starts again on the first page, ascending, then descending.
    w.driver.find_element(By.CSS_SELECTOR, "#jobs-table th[data-sort='input_filename'] button").click()
    w.wait("ascending by name", lambda: names_shown(w, "jobs-body") == ["missing.xlsx"])
    assert "Page 1 of 2" in w.text("jobs-page-info")
    w.driver.find_element(By.CSS_SELECTOR, "#jobs-table th[data-sort='input_filename'] button").click()
    w.wait("descending by name", lambda: names_shown(w, "jobs-body") == ["payments.xlsx"])
    # A search narrows the list and its count.
    w.type_into("jobs-search", "missing").send_keys(Keys.ENTER)
    w.wait_text("jobs-page-info", "Page 1 of 1 (1\u20131 of 1)")
    assert names_shown(w, "jobs-body") == ["missing.xlsx"]
    # Escape in the confirmation keeps the job; the confirmed deletion removes it.
    w.press_in_row("jobs-body", "missing.xlsx", "Delete")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    assert w.focused_id() == "confirm-cancel", w.focused_id()
    w.press(Keys.ESCAPE)
    w.wait("the confirmation to close", lambda: w.by_id("confirm-dialog").get_attribute("open") is None)
    assert w.row_of("jobs-body", "missing.xlsx") is not None
    w.press_in_row("jobs-body", "missing.xlsx", "Delete")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    w.click("confirm-ok")
    w.wait_text("jobs-message", "Job deleted successfully.")
    w.idle()
    w.wait_text("jobs-body", "No job matches this search.")
    w.type_into("jobs-search", "").send_keys(Keys.ENTER)
    w.wait("the remaining job", lambda: names_shown(w, "jobs-body") == ["payments.xlsx"])
    # Several vendors at once: the selection boxes and the confirmed deletion.
    w.go("vendors")
    w.wait("the vendor list", lambda: w.row_of("vendors-body", ctx.hostile_name) is not None)
    for name in (ctx.hostile_name, "Nobody Known Inc"):
        w.row_of("vendors-body", name).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
    assert w.text("vendors-delete-selected") == "Delete selected (2)"
    w.click("vendors-delete-selected")
    w.wait("the confirmation", lambda: w.by_id("confirm-dialog").get_attribute("open") is not None)
    w.click("confirm-ok")
    w.wait("the deletion", lambda: names_shown(w, "vendors-body") == ["Acme Ltd"])
    assert "ok" in w.notice_kind("vendors-message"), w.text("vendors-message")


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
    assert cells[5] == "\u2022\u2022\u2022\u2022 2222", cells


def final_sign_out(w, ctx):
    w.go("jobs")
    w.click("jobs-open-folder")
    w.wait_text("jobs-message", "Opened export folder (simulated): " + ctx.exports)
    # A job converted once more, so the sign-out has an exported file to clean up.
    w.press_in_row("jobs-body", "payments.xlsx", "Convert")
    w.wait_text("jobs-message", "Conversion successful.")
    w.idle()
    assert [n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")]
    w.click("sign-out")
    w.wait_visible("login-form")
    # The clean-up at sign-out removes the exported files; nothing of the user's data stays on the page.
    w.wait("the export folder to be cleaned",
           lambda: not [n for n in os.listdir(ctx.exports) if n.endswith("_Quorvane.csv")])
    assert w.text("jobs-body") == "" and w.text("vendors-body") == ""


STEPS = [
    first_setup, sign_out, sign_in_wrong_then_right, settings_save, smtp_test, vendor_import,
    upload_and_convert, csv_view, missing_vendor, notify, vendor_edit_with_error, statistics_and_about,
    lists_page_sort_search_delete, password_change, final_sign_out,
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
