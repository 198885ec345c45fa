#!/usr/bin/env python3
"""The web console in a real browser: Debian's chromium, headless, driven by
chromedriver through python3-selenium, against the real back end (and, for
the form case, a real `zentu` host) on loopback.

    browser.py CASE --build BUILD_DIR --out FOLDER [--screenshot PNG]

When a check fails, a screenshot of each page of the console goes to
FOLDER/CASE/. --screenshot writes one of the tasks page with an archive
opened (the README's picture)."""

import argparse
import hashlib
import io
import json
import os
import re
import sys
import urllib.parse
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness import Backend, Failure, Host, Tools, check, run_case, wait_until  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

UID = 4242
VIEWS = ["tasks", "new-task", "collections", "uploads", "clients", "reports", "audit", "settings"]
HOSTILE_ID = "<script>window.pwned=1</script>"
HOSTILE_FILE = "<img src=x onerror=window.pwned=2>.log"
HOSTILE_REASON = "<img src=x onerror=window.pwned=3>"


class ConsoleBackend(Backend):
    """The back end with its console listener on a free port."""

    def start(self, timeout=20):
        self.extra_args = ["--console-port", "0"]
        super().start(timeout)
        with open(os.path.join(self.data, "admin-token")) as f:
            self.admin_token = f.read().strip()
        self.console = self.endpoints["console"]
        return self

    def admin(self, path, body=None):
        """The admin API's JSON answer, through an ordinary HTTP client."""
        data = None if body is None else json.dumps(body).encode()
        headers = {"Authorization": "Bearer " + self.admin_token}
        if data is not None:
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(self.console + path, data=data, headers=headers)
        with urllib.request.urlopen(request, timeout=20) as answer:
            return json.load(answer)


class Browser:
    def __init__(self, box):
        self.box = box
        self.downloads = box.path("downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--user-data-dir=" + box.path("profile")):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {"download.default_directory": self.downloads,
                                                  "download.prompt_for_download": False})
        self.service = Service("/usr/bin/chromedriver", log_output=box.path("chromedriver.log")) \
            if "log_output" in Service.__init__.__code__.co_varnames else \
            Service("/usr/bin/chromedriver", log_path=box.path("chromedriver.log"))
        self.driver = webdriver.Chrome(service=self.service, options=options)
        self.driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": self.downloads})

    def quit(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass

    def find(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def wait(self, predicate, what, timeout=30):
        def safe():
            try:
                return predicate()
            except (StaleElementReferenceException, WebDriverException):
                return None
        return wait_until(safe, timeout, what, interval=0.1)

    def visible(self, selector):
        return self.find(selector).is_displayed()

    def log_in(self, token):
        self.find("#token").send_keys(token)
        self.find("#login-form button[type=submit]").click()

    def view(self, name):
        self.find('nav button[data-view="%s"]' % name).click()
        self.wait(lambda: self.visible("#view-" + name), "the %s page" % name)

    def rows(self, table):
        """The text of every cell, row by row."""
        return [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in self.all(table + " tbody tr")]

    def task_row(self, log_id):
        rows = self.all('#tasks-table tbody tr[data-log-id="%s"]' % log_id)
        return rows[0] if rows else None

    def click_in_row(self, log_id, label):
        """Clicks a button of a task's row; the table may be redrawn meanwhile."""
        def clicked():
            row = self.task_row(log_id)
            if row is None:
                return False
            buttons = [x for x in row.find_elements(By.TAG_NAME, "button") if x.text == label]
            if not buttons:
                return False
            buttons[0].click()
            return True
        self.wait(clicked, "the %s button of task %s" % (label, log_id))

    def confirm(self):
        self.wait(lambda: self.visible("#confirm"), "the confirmation dialog")
        self.find("#confirm-yes").click()

    def screenshots(self, folder):
        """One picture per page of the console, as it is now."""
        os.makedirs(folder, exist_ok=True)
        self.driver.save_screenshot(os.path.join(folder, "current.png"))
        if self.find("#app").is_displayed():
            for name in VIEWS:
                try:
                    self.view(name)
                except Failure:
                    pass
                self.driver.save_screenshot(os.path.join(folder, name + ".png"))


class Test:
    def __init__(self, tools, box, browser):
        self.tools = tools
        self.box = box
        self.browser = browser
        self.backend = ConsoleBackend(tools, box).start()

    def open_console(self):
        self.browser.driver.get(self.backend.console + "/")
        self.browser.wait(lambda: self.browser.visible("#login"), "the login form")


def no_script_ran(b):
    check(b.driver.execute_script("return window.pwned === undefined"), "text from a client ran as script")
    check(not b.all("#app tbody script, #app tbody img"), "text from a client became elements")


# ---------------------------------------------------------------- cases

def case_login(t):
    """Without login: the form and no task data; a wrong token is refused; the
    right one shows the tasks, and is kept in the tab's session storage only."""
    task = t.backend.add_task(UID, [{"type": "log", "file": {"a.log": ""}}], task_id="secret-task-id", push=False)
    b = t.browser
    t.open_console()
    check(not b.visible("#app"), "the console shows before login")
    check("secret-task-id" not in b.driver.page_source, "task data in the page before login")
    check(not b.all("#tasks-table tbody tr"), "task rows before login")
    b.log_in("0" * 64)
    b.wait(lambda: b.find("#login-error").text == "The token was refused.", "the refusal")
    check(not b.visible("#app"), "the console shows after a wrong token")
    b.log_in(t.backend.admin_token)
    b.wait(lambda: b.task_row(task["logId"]), "the task in the table")
    check(t.backend.admin_token not in b.driver.current_url, "the token is in the URL")
    check(b.driver.execute_script("return sessionStorage.getItem('zentuAdminToken')") == t.backend.admin_token,
          "the token is not in the session storage")
    check(b.driver.execute_script("return localStorage.length") == 0, "something went to the local storage")
    # A reload keeps the session; logging out forgets it and clears the data.
    b.driver.refresh()
    b.wait(lambda: b.task_row(task["logId"]), "the task after a reload")
    b.find("#logout").click()
    b.wait(lambda: b.visible("#login"), "the login form after logging out")
    check("secret-task-id" not in b.driver.page_source, "task data left after logging out")
    check(b.driver.execute_script("return sessionStorage.length") == 0, "the token outlived the logout")


def case_task_add(t):
    """A task made with `task add` shows with its state; a failure shows its
    reason as text with its meaning; cancel asks first and then cancels."""
    b = t.browser
    t.open_console()
    b.log_in(t.backend.admin_token)
    b.wait(lambda: b.visible("#tasks-table"), "the tasks page")
    failed = t.backend.add_task(UID, [{"type": "log", "file": {"a.log": ""}}], push=False)
    pending = t.backend.add_task(UID, [{"type": "log", "file": {"b.log": ""}}], task_id="still-pending", push=False)
    send_failure(t.backend, failed["logId"], "超过设置文件最大值")
    row = b.wait(lambda: b.task_row(pending["logId"]), "the task from task add")
    check(row.find_element(By.CSS_SELECTOR, ".task-id").text == "still-pending", "the taskId shows wrong")
    check(row.find_elements(By.TAG_NAME, "td")[3].text == "pending", "the state shows wrong")
    # Its live state: made, not yet listed, and its client has never polled.
    live = row.find_element(By.CSS_SELECTOR, ".outcome").text
    check(live == "created, waiting for the client\nits client was never seen", "the live state shows as %r" % live)
    b.wait(lambda: "failed" in b.task_row(failed["logId"]).text, "the failed task")
    outcome = b.task_row(failed["logId"]).find_element(By.CSS_SELECTOR, ".outcome").text
    # What it means first, the component's fixed text beside it.
    check(outcome == "the archive is over the task's size limit\nstatus 3: 超过设置文件最大值",
          "the reason shows as %r" % outcome)
    # Nothing found: the entries the task asked for are named.
    nothing = t.backend.add_task(UID, [{"type": "log", "file": {"gone.log": "", "client[latest_2]": ""}}], push=False)
    send_failure(t.backend, nothing["logId"], "文件或目录不存在")
    b.wait(lambda: (lambda row: row is not None and "failed" in row.text)(b.task_row(nothing["logId"])),
           "the task that found nothing")
    outcome = b.task_row(nothing["logId"]).find_element(By.CSS_SELECTOR, ".outcome").text
    check(outcome == "no file selected: the files or folders asked for do not exist\nstatus 1: 文件或目录不存在\n"
          "not found on the client: log gone.log, log client[latest_2]", "the reason shows as %r" % outcome)
    # The command line says what the page says.
    listed = {x["logId"]: x for x in t.backend.listed("tasks")}
    check(listed[failed["logId"]]["status"] == 3 and listed[pending["logId"]]["state"] == "pending",
          "tasks --json disagrees with the page")
    # Cancel: the dialog first; its Cancel keeps the task.
    b.click_in_row(pending["logId"], "Cancel")
    b.wait(lambda: b.visible("#confirm"), "the confirmation dialog")
    check("still-pending" in b.find("#confirm-text").text, "the dialog does not name the task")
    b.find("#confirm-no").click()
    check(t.backend.task(pending["logId"])["state"] == "pending", "the task was cancelled without the OK")
    b.click_in_row(pending["logId"], "Cancel")
    b.confirm()
    b.wait(lambda: "cancelled" in b.task_row(pending["logId"]).text, "the cancelled state")
    check(t.backend.task(pending["logId"])["state"] == "cancelled", "the back end did not cancel")


def case_hostile(t):
    """A taskId and a reason that hold markup show as text and never run."""
    b = t.browser
    task = t.backend.add_task(UID, [{"type": "log", "file": {"a.log": ""}}], task_id=HOSTILE_ID, push=False)
    send_failure(t.backend, task["logId"], HOSTILE_REASON)
    t.open_console()
    b.log_in(t.backend.admin_token)
    row = b.wait(lambda: b.task_row(task["logId"]), "the hostile task")
    check(row.find_element(By.CSS_SELECTOR, ".task-id").text == HOSTILE_ID, "the taskId is not shown as text")
    check(row.find_element(By.CSS_SELECTOR, ".outcome .reason-text").text == HOSTILE_REASON, "the reason is not text")
    b.view("reports")
    b.wait(lambda: any(HOSTILE_REASON in c for r in b.rows("#reports-table") for c in r), "the reason in reports")
    no_script_ran(b)


def case_form_task(t, screenshot=None):
    """A task asked for with the form reaches a real host and completes; its
    upload progress shows while it runs; the archive's entries are listed; the
    download is the stored object; delete asks first."""
    b = t.browser
    host = Host(t.tools, t.box, UID, backend=t.backend)
    logs = host.folder("log")
    big = os.urandom(5 * 1024 * 1024 + 1000)  # three parts
    with open(os.path.join(logs, "big.bin"), "wb") as f:
        f.write(big)
    for name, text in (("client1.log", "first\n"), ("client2.log", "second\n"), (HOSTILE_FILE, "markup\n")):
        with open(os.path.join(logs, name), "w") as f:
            f.write(text)
    host.start()
    host.wait_connected()
    # Each part waits 1.5 s at the storage, so the upload is seen under way.
    t.backend.fault("--kind", "part", "--stall", "1500", "--count", "3")

    t.open_console()
    b.log_in(t.backend.admin_token)
    b.view("clients")
    b.wait(lambda: any(r[0] == str(UID) and r[3] == "online" for r in b.rows("#clients-table")), "the online client")
    b.view("new-task")
    form = b.find("#task-form")
    form.find_element(By.NAME, "uid").send_keys(str(UID))
    entries = form.find_element(By.NAME, "log")
    entries.clear()
    entries.send_keys("client[latest_2]\nbig.bin\n" + HOSTILE_FILE)
    form.find_element(By.NAME, "taskId").send_keys("form-task")
    check("[latest_N]" in b.find("#view-new-task").text, "the log type's help is missing")
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    result = b.wait(lambda: b.find("#task-form-result").text or None, "the form's answer")
    check(result.startswith("Task ") and result.endswith(" created for user %d and pushed." % UID),
          "the form answered %r" % result)
    log_id = result.split()[1]
    task = t.backend.task(log_id)
    check(task["taskId"] == "form-task" and json.loads(task["file"]) ==
          [{"type": "log", "file": {"client[latest_2]": "", "big.bin": "", HOSTILE_FILE: ""}}],
          "the form made %r" % task)

    b.view("uploads")
    # logId, taskId, archive, user, state, parts, bytes, ...
    under_way = b.wait(lambda: next((r for r in b.rows("#uploads-table") if r[0] == log_id and r[4] == "receiving"
                                     and int(r[5]) >= 1), None), "the upload's progress while it runs", timeout=60)
    check(under_way[1] == "form-task", "the upload's taskId shows as %r" % under_way[1])
    # Every part but the last is 2 MiB.
    parts = int(under_way[5])
    check(parts == 3 or under_way[6].endswith(" MiB (%d bytes)" % (parts * 2 * 1024 * 1024)),
          "the bytes received do not show while uploading: %r" % under_way)
    b.view("tasks")
    b.wait(lambda: "done" in b.task_row(log_id).text, "the task to complete", timeout=60)
    done = t.backend.task(log_id)
    name = done["url"].rsplit("/", 1)[-1]
    stored = t.backend.get(name, t.box.path("stored.zip"))
    with zipfile.ZipFile(io.BytesIO(stored)) as z:
        check(z.testzip() is None, "the stored archive is corrupt")
        names = [i.filename for i in z.infolist()]
    check(HOSTILE_FILE in names and "big.bin" in names, "the archive holds %r" % names)

    b.click_in_row(log_id, "Archive")
    b.wait(lambda: len(b.all("#entries-table tbody tr")) == len(names), "the archive's entries")
    shown = [c.text for c in b.all("#entries-table .entry-name")]
    check(shown == names, "the page lists %r, the archive holds %r" % (shown, names))
    no_script_ran(b)
    if screenshot:
        b.driver.set_window_size(1100, 760)
        b.driver.save_screenshot(screenshot)

    b.find("#archive-download").click()
    target = os.path.join(b.downloads, name)
    b.wait(lambda: os.path.exists(target) and not os.path.exists(target + ".crdownload"), "the download")
    with open(target, "rb") as f:
        check(hashlib.sha256(f.read()).hexdigest() == hashlib.sha256(stored).hexdigest(),
              "the download differs from the stored object")

    b.find("#archive-delete").click()
    b.confirm()
    b.wait(lambda: not b.visible("#archive"), "the archive to go")
    check(all(o["name"] != name for o in t.backend.admin("/api/objects")["items"]), "the object is still stored")
    # The task no longer offers the archive it names: it says it is gone.
    b.wait(lambda: "archive deleted" in b.task_row(log_id).find_element(By.CSS_SELECTOR, ".outcome").text,
           "the task to say its archive is deleted")
    check(not [x for x in b.task_row(log_id).find_elements(By.TAG_NAME, "button") if x.text == "Archive"],
          "the task still offers its deleted archive")


def case_lists(t, pictures=None):
    """Lists come a page at a time: 100 rows, Next and Previous, sorting by a
    column, a filter mistake shown as the back end's error; clients are one
    row per host with a link to that user's tasks; times carry the offset."""
    b = t.browser
    for i in range(150):
        t.backend.admin("/api/tasks", {"uid": str(1000 + i % 3), "push": False, "taskId": "list-%03d" % i,
                                       "files": [{"type": "log", "file": {"a.log": ""}}]})
    # Two application ids of one host, and a second host.
    for uid, app in ((UID, 10558), (UID, 10744), (UID + 1, 10558)):
        ticket = t.backend.cli("ticket", "--uid", str(uid))["ticket"]
        request = urllib.request.Request(t.backend.endpoints["api"] + "/1.0/push/poll?appId=%d" % app,
                                         headers={"Authorization": ticket})
        with urllib.request.urlopen(request, timeout=20) as answer:
            check(answer.status == 200, "a poll was refused")
    t.open_console()
    b.log_in(t.backend.admin_token)
    b.wait(lambda: len(b.all("#tasks-table tbody tr")) == 100, "the first page of 100 tasks")
    check(b.rows("#tasks-table")[0][1] == "list-149", "the newest task is not first")
    check(b.find("#tasks-pager .where").text == "rows 1-100 (more follow)", "the pager says %r" % b.find("#tasks-pager .where").text)
    created = b.rows("#tasks-table")[0][5]
    check(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d", created), "the time shows as %r" % created)
    b.find("#tasks-pager .next").click()
    b.wait(lambda: len(b.all("#tasks-table tbody tr")) == 50, "the second page of 50 tasks")
    check(b.rows("#tasks-table")[-1][1] == "list-000", "the last page does not end with the oldest task")
    check(not b.find("#tasks-pager .next").is_enabled(), "Next is offered on the last page")
    b.find("#tasks-pager .prev").click()
    b.wait(lambda: b.rows("#tasks-table")[0][1] == "list-149", "the first page again")
    # Sorting: the logId column once gives oldest first.
    b.find('#tasks-table th[data-sort="logId"]').click()
    b.wait(lambda: b.rows("#tasks-table")[0][1] == "list-000", "oldest first after sorting")
    # A filter the back end cannot match is said, not shown as nothing.
    form = b.find("#task-filter")
    form.find_element(By.NAME, "uid").send_keys("abc")
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    b.wait(lambda: 'uid: "abc" is not a user id' in b.find("#status").text, "the filter's error")
    check("error" in b.find("#status").get_attribute("class"), "the filter's error is not shown as one")
    form.find_element(By.NAME, "uid").clear()
    form.find_element(By.NAME, "q").send_keys("list-14")
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    b.wait(lambda: len(b.all("#tasks-table tbody tr")) == 10, "the tasks found by search")
    check(b.find("#status").text == "", "the filter's error outlived the filter")
    form.find_element(By.NAME, "q").clear()
    # Clients: one row per host, with both application ids; its user's tasks one click away.
    b.view("clients")
    b.wait(lambda: len(b.rows("#clients-table")) == 2, "two hosts")
    mine = [r for r in b.rows("#clients-table") if r[0] == str(UID)]
    check(len(mine) == 1 and mine[0][4] == "10558, 10744" and mine[0][2] == "2", "the host's row is %r" % mine)
    if pictures:
        picture(b, pictures, "console-clients.png")
    for link in b.all("#clients-table a.user-tasks"):
        if link.text == str(UID + 1):
            link.click()
            break
    b.wait(lambda: b.visible("#view-tasks") and b.find("#task-filter").find_element(By.NAME, "uid").get_attribute("value")
           == str(UID + 1), "the user's tasks after the link")
    b.wait(lambda: len(b.all("#tasks-table tbody tr")) == 0, "no tasks of that user")
    if pictures:
        b.find("#task-filter").find_element(By.NAME, "uid").clear()
        b.find("#task-filter button[type=submit]").click()
        b.wait(lambda: len(b.all("#tasks-table tbody tr")) == 100, "the tasks again")
        picture(b, pictures, "console-tasks.png")
    # An idle hidden tab asks nothing; a visible one only for its page.
    count = requests_in_log(t.backend, "/api/tasks")
    b.driver.execute_script("Object.defineProperty(document, 'visibilityState', {value: 'hidden', configurable: true})")
    before = requests_in_log(t.backend, "/api/")
    wait_seconds(b, 5)
    check(requests_in_log(t.backend, "/api/") == before, "a hidden tab kept asking")
    check(count > 0, "the tasks page was never asked for")


def case_roles(t, pictures=None):
    """A viewer sees the lists but no button that changes anything, and the
    back end refuses it anyway; an operator's cancel and an admin's delete
    show in the audit log with their names."""
    b = t.browser
    viewer = t.backend.cli("operator", "add", "vera", "--role", "viewer")["token"]
    operator = t.backend.cli("operator", "add", "otto", "--role", "operator")["token"]
    task = t.backend.add_task(UID, [{"type": "log", "file": {"a.log": ""}}], task_id="to-cancel", push=False)
    t.open_console()
    b.log_in(viewer)
    row = b.wait(lambda: b.task_row(task["logId"]), "the task for the viewer")
    check(b.find("#whoami").text == "vera (viewer)", "the header says %r" % b.find("#whoami").text)
    check(not row.find_elements(By.TAG_NAME, "button"), "the viewer is offered a change")
    check(not b.visible('nav button[data-view="new-task"]'), "the viewer is offered to ask for files")
    b.find("#logout").click()
    b.wait(lambda: b.visible("#login"), "the login form")
    b.log_in(operator)
    b.click_in_row(task["logId"], "Cancel")
    b.wait(lambda: b.visible("#confirm"), "the confirmation dialog")
    check(b.find("#confirm-yes").text == "Cancel task" and b.find("#confirm-no").text == "Keep",
          "the dialog's buttons say %r / %r" % (b.find("#confirm-yes").text, b.find("#confirm-no").text))
    b.find("#confirm-yes").click()
    b.wait(lambda: "cancelled" in b.task_row(task["logId"]).text, "the cancelled task")
    b.view("audit")
    b.wait(lambda: any(r[2] == "otto" and r[4] == "task.cancel" and r[5] == task["logId"] and r[6] == "127.0.0.1"
                       for r in b.rows("#audit-table")), "otto's cancel in the audit log")
    if pictures:
        picture(b, pictures, "console-audit.png")
    b.view("settings")
    check(not b.visible("#operator-form"), "an operator is offered to manage operators")


def case_collection(t, pictures=None):
    """A collection asked for with the form (pasted ids): a row per user that
    follows what its client does, counts beside it, a bulk cancel that asks
    first with buttons that say what they do."""
    b = t.browser
    operator = t.backend.cli("operator", "add", "olga", "--role", "operator")["token"]
    t.open_console()
    b.log_in(operator)
    b.view("collections")
    form = b.find("#collection-form")
    form.find_element(By.NAME, "name").send_keys("support case 17")
    form.find_element(By.NAME, "uids").send_keys("%d\n%d, %d" % (UID, UID + 1, UID + 2))
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    result = b.wait(lambda: b.find("#collection-form-result").text or None, "the form's answer")
    check(result == "Collection 1 asks 3 users (3 pushed).", "the form answered %r" % result)
    b.wait(lambda: len(b.rows("#members-table")) == 3, "a row per user")
    check(all(r[2] == "waiting" for r in b.rows("#members-table")), "the users: %r" % b.rows("#members-table"))
    # One client lists its tasks: its row says so, and the counts follow.
    ticket = t.backend.cli("ticket", "--uid", str(UID))["ticket"]
    data = urllib.parse.quote(json.dumps({"uid": str(UID)}))
    request = urllib.request.Request(t.backend.endpoints["api"] + "/1.0/check/isReportNew?data=" + data,
                                     headers={"Authorization": ticket})
    with urllib.request.urlopen(request, timeout=20) as answer:
        listed = json.load(answer)["data"]
        check(listed["isReport"] == 1, "the client got no task")
    b.wait(lambda: [r[2] for r in b.rows("#members-table") if r[1] == str(UID)] == ["listed"], "the listed user")
    # No client of these users polls: each row says so.
    b.wait(lambda: all("its client was never seen" in r[3] for r in b.rows("#members-table")), "clients never seen")
    # The client starts its upload and sends its one part: the row follows it.
    name = listed["taskInfo"][0]["taskId"] + "_20261225120000_m.7z"
    token_url = t.backend.endpoints["api"] + "/1.0/check/getToken?appId=1004&data=%s&sign=%s" % (
        urllib.parse.quote(json.dumps({"fileName": name})), urllib.parse.quote(ticket))
    with urllib.request.urlopen(token_url, timeout=20) as answer:
        token = json.load(answer)["data"]["token"]["token"]
    storage = "http://" + t.backend.endpoints["storage"] + "/" + name
    started = urllib.request.Request(storage + "?uploads", data=b"", method="POST", headers={"Authorization": token})
    with urllib.request.urlopen(started, timeout=20) as answer:
        upload = json.load(answer)["uploadid"]
    part = urllib.request.Request("%s?partnumber=0&uploadid=%s" % (storage, upload), data=b"z" * 3000,
                                  method="PUT", headers={"Authorization": token})
    urllib.request.urlopen(part, timeout=20).close()
    b.wait(lambda: [r[2] for r in b.rows("#members-table") if r[1] == str(UID)] == ["uploading"],
           "the uploading user")
    b.wait(lambda: any(r[1] == str(UID) and "(3000 bytes) received, 100%" in r[3] for r in b.rows("#members-table")),
           "the upload's bytes and percent: %r" % b.rows("#members-table"))
    b.wait(lambda: "1 uploading" in b.find("#collection-summary").text and
           "2 waiting" in b.find("#collection-summary").text, "the counts")
    row = b.rows("#collections-table")[0]
    check(row[3:7] == ["3", "2", "0", "1"], "the collection's row (users, waiting, listed, uploading): %r" % row)
    if pictures:
        picture(b, pictures, "console-collections.png")
    b.find("#collection-cancel").click()
    b.wait(lambda: b.visible("#confirm"), "the confirmation dialog")
    check(b.find("#confirm-yes").text == "Cancel collection" and b.find("#confirm-no").text == "Keep",
          "the dialog's buttons say %r / %r" % (b.find("#confirm-yes").text, b.find("#confirm-no").text))
    b.find("#confirm-yes").click()
    b.wait(lambda: all(r[2] == "cancelled" for r in b.rows("#members-table")) and len(b.rows("#members-table")) == 3,
           "every user cancelled")
    shown = t.backend.cli("collection", "show", "1")
    check(shown["state"] == "cancelled" and shown["counts"]["cancelled"] == 3, "the back end has %r" % shown)
    actions = [(a["operator"], a["action"]) for a in t.backend.cli("audit")["items"]]
    check(("olga", "collection.add") in actions and ("olga", "collection.cancel") in actions,
          "the audit log has %r" % actions)


def case_viewer(t, pictures=None):
    """A collected log opened from the archive's entries: the entries sort by
    name, size and date with readable sizes; the viewer numbers lines, pages
    on and back, finds a line (ignoring case) and marks the match, shows
    markup in the log as text; a binary entry is offered for download only;
    both entries download as they were collected."""
    b = t.browser
    host = Host(t.tools, t.box, UID, backend=t.backend)
    logs = host.folder("log")
    lines = ["%05d worker %d handled request %d in %d ms" % (n, n % 5, n * 7, n % 97) for n in range(1, 3001)]
    lines[1233] = "01234 worker 4 saw a Needle: " + HOSTILE_REASON
    text = "\n".join(lines) + "\n"
    with open(os.path.join(logs, "app.log"), "w") as f:
        f.write(text)
    binary = b"\x00\x01core\x00" + os.urandom(3000)
    with open(os.path.join(logs, "core.bin"), "wb") as f:
        f.write(binary)
    host.start()
    host.wait_connected()
    task = t.backend.add_task(UID, [{"type": "log", "file": {"app.log": "", "core.bin": ""}}], task_id="viewer")
    log_id = str(task["logId"])
    t.open_console()
    b.log_in(t.backend.admin_token)
    b.wait(lambda: b.task_row(log_id) and "done" in b.task_row(log_id).text, "the task to complete", timeout=90)
    b.click_in_row(log_id, "Archive")
    b.wait(lambda: len(b.rows("#entries-table")) == 2, "the archive's entries")

    def names():
        return [r[0].rsplit("/", 1)[-1] for r in b.rows("#entries-table")]

    b.find('#entries-table th[data-entry-sort="size"]').click()
    b.wait(lambda: names() == ["core.bin", "app.log"], "the entries by size")
    b.find('#entries-table th[data-entry-sort="size"]').click()
    b.wait(lambda: names() == ["app.log", "core.bin"], "the entries by size, largest first")
    b.find('#entries-table th[data-entry-sort="name"]').click()
    b.wait(lambda: names() == ["app.log", "core.bin"], "the entries by name")
    sizes = {r[0].rsplit("/", 1)[-1]: r[1] for r in b.rows("#entries-table")}
    check(sizes["app.log"] == "%.1f KiB (%d bytes)" % (len(text) / 1024, len(text)), "app.log's size: %r" % sizes)

    def open_entry(name):
        for r in b.all("#entries-table tbody tr"):
            if r.find_elements(By.TAG_NAME, "td")[0].text.endswith(name):
                r.find_element(By.TAG_NAME, "button").click()
                return
        raise Failure("no row for " + name)

    def shown_lines():
        return [(c[0], c[1]) for c in b.rows("#viewer-lines")]

    open_entry("app.log")
    b.wait(lambda: len(shown_lines()) == 500, "the first page of the log")
    check(shown_lines()[0] == ("1", lines[0]) and shown_lines()[-1] == ("500", lines[499]),
          "the first page shows %r ... %r" % (shown_lines()[0], shown_lines()[-1]))
    check(b.find("#viewer-prev").get_attribute("disabled") is not None, "Previous is offered on the first page")
    b.find("#viewer-next").click()
    b.wait(lambda: shown_lines() and shown_lines()[0] == ("501", lines[500]), "the second page")
    check(b.find("#viewer-where").text == "lines 501–1000", "the pager says %r" % b.find("#viewer-where").text)
    b.find("#viewer-prev").click()
    b.wait(lambda: shown_lines() and shown_lines()[0] == ("1", lines[0]), "the first page again")

    form = b.find("#viewer-search")
    form.find_element(By.NAME, "q").send_keys("NEEDLE")
    form.find_element(By.NAME, "ignoreCase").click()
    form.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    b.wait(lambda: b.find("#viewer-found").text == "1 matching line", "the search's answer")
    b.wait(lambda: shown_lines() and shown_lines()[0][0] == "1234", "the page of the match")
    hit = b.all("#viewer-lines tr.hit")
    check(len(hit) == 1 and hit[0].find_elements(By.TAG_NAME, "td")[0].text == "1234", "the matching row is not marked")
    marks = [m.text for m in b.all("#viewer-lines mark")]
    check(marks == ["Needle"], "the highlights are %r" % marks)
    check(shown_lines()[0][1] == lines[1233], "the markup in the log shows as %r" % shown_lines()[0][1])
    no_script_ran(b)
    check(not b.all("#viewer-lines img, #viewer-lines script"), "text of the log became elements")
    if pictures:
        b.driver.set_window_size(1100, 760)
        b.driver.execute_script("document.querySelector('#viewer').scrollIntoView()")
        b.driver.save_screenshot(os.path.join(pictures, "console-viewer.png"))
        b.driver.set_window_size(1280, 900)

    def downloaded(name, expected):
        target = os.path.join(b.downloads, name)
        b.wait(lambda: os.path.exists(target) and not os.path.exists(target + ".crdownload"), "the download of " + name)
        with open(target, "rb") as f:
            got = f.read()
        check(got == expected, "the download of %s differs (%d bytes, not %d)" % (name, len(got), len(expected)))

    b.find("#viewer-download").click()
    downloaded("app.log", text.encode())
    open_entry("core.bin")
    b.wait(lambda: b.find("#viewer-summary").text == "A binary entry: it can only be downloaded.", "the binary entry")
    check(not b.visible("#viewer-lines") and not b.visible("#viewer-search"), "a binary entry is shown as text")
    b.find("#viewer-download").click()
    downloaded("core.bin", binary)


def picture(b, folder, name):
    b.driver.set_window_size(1100, 760)
    b.driver.save_screenshot(os.path.join(folder, name))
    b.driver.set_window_size(1280, 900)


def requests_in_log(backend, prefix):
    """How many console requests to `prefix` the back end's request log holds."""
    with open(os.path.join(backend.data, "server.log"), encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if " console GET " + prefix in line)


def wait_seconds(b, seconds):
    """Lets the page's own timers run for a while (the browser's clock)."""
    b.driver.execute_async_script("const done = arguments[arguments.length - 1]; setTimeout(done, %d);"
                                  % (seconds * 1000))


def send_failure(backend, log_id, reason):
    """A failure request as the component sends it, with its user's ticket."""
    ticket = backend.cli("ticket", "--uid", str(UID))["ticket"]
    data = json.dumps({"reason": reason, "logId": int(log_id)}, ensure_ascii=False)
    request = urllib.request.Request(backend.endpoints["api"] + "/1.0/report/fail?data=" + urllib.parse.quote(data),
                                     headers={"Authorization": ticket})
    with urllib.request.urlopen(request, timeout=20) as answer:
        check(json.load(answer)["data"]["code"] == 1, "the failure request was refused")


CASES = {name[len("case_"):]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True, help="where screenshots of a failed case go")
    parser.add_argument("--screenshot", help="form_task only: a picture of the tasks page for the README")
    parser.add_argument("--pictures", help="lists, roles, collection, viewer: a folder for the README's pictures of the pages")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    tools = Tools(os.path.abspath(args.build))

    def run(box):
        browser = Browser(box)
        try:
            test = Test(tools, box, browser)
            if args.case == "form_task":
                CASES[args.case](test, args.screenshot)
            elif args.case in ("lists", "roles", "collection", "viewer"):
                CASES[args.case](test, args.pictures)
            else:
                CASES[args.case](test)
        except BaseException:
            folder = os.path.join(os.path.abspath(args.out), args.case)
            try:
                browser.screenshots(folder)
                print("console %s: screenshots in %s" % (args.case, folder))
            except Exception as e:  # the failure itself matters more
                print("console %s: no screenshots: %s" % (args.case, e))
            raise
        finally:
            browser.quit()

    return run_case("console", args.case, run, keep=args.keep)


if __name__ == "__main__":
    sys.exit(main())
