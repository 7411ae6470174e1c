# SPDX-License-Identifier: MIT
"""The page of zumf serve in a real headless chromium (Debian's chromium, chromium-driver and
python3-selenium), one browser session for the whole scenario: the token asked once, the devices,
a file uploaded and a directory made, seen by `zumf ls`, deleted, a device added and an alarm raised with `zumf sim`
and seen without a reload, and the server stopped. Screenshots go to ZUMF_SCREENSHOT_DIR (the
README's are made so), else to the test's scratch folder."""
import os
import pathlib
import shutil

import pytest

from conftest import make_rom

NVRAM = make_rom(0x0C, 0x81).hex().upper()
SENSOR = make_rom(0x10, 0x82).hex().upper()
ALARMED = make_rom(0x10, 0x83).hex().upper()
ADDED = make_rom(0x1A, 0x84).hex().upper()
WAIT = 15  # seconds for anything the page shows


def chromium_flags(profile):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}", "--window-size=1100,1200"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium's sandbox refuses to run as root
    return flags


def missing(what):
    """Without the browser the test skips, except where ZUMF_REQUIRE_BROWSER=1 (CI) makes it fail."""
    message = what + " (scripts/install-deps installs chromium, chromium-driver and python3-selenium)"
    if os.environ.get("ZUMF_REQUIRE_BROWSER") == "1":
        pytest.fail(message)
    pytest.skip(message)


@pytest.fixture
def browser(tmp_path):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        missing("no python3-selenium")
    binary, driver = shutil.which("chromium"), shutil.which("chromedriver")
    if not binary or not driver:
        missing("chromium or chromedriver not on PATH")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in chromium_flags(tmp_path / "profile"):
        options.add_argument(flag)
    session = webdriver.Chrome(service=Service(driver), options=options)
    session.implicitly_wait(0)
    yield session
    session.quit()


def test_page_on_a_served_bus(bus, serve, browser, tmp_path):
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as shown
    from selenium.webdriver.support.ui import WebDriverWait

    shots = pathlib.Path(os.environ.get("ZUMF_SCREENSHOT_DIR", tmp_path))
    shots.mkdir(parents=True, exist_ok=True)
    bus.add(bytes.fromhex(NVRAM))
    bus.add(bytes.fromhex(SENSOR))
    bus.add(bytes.fromhex(ALARMED), alarm=True)
    bus.save()
    server = serve()
    assert server.tool("format", NVRAM).returncode == 0
    # The device list is drawn anew on every event: an element found a moment ago may be gone.
    wait = WebDriverWait(browser, WAIT, ignored_exceptions=[StaleElementReferenceException])

    def act(action):
        wait.until(lambda _: action() or True)

    def text_of(element_id):
        return browser.find_element(By.ID, element_id).text

    def row(rom):
        return browser.find_elements(By.CSS_SELECTOR, f'#device-rows tr[data-rom="{rom}"]')

    def accept_confirmation():
        wait.until(shown.alert_is_present()).accept()

    # The token, asked once, typed and sent by keyboard alone.
    browser.get(server.url + "/")
    token = wait.until(shown.visibility_of_element_located((By.ID, "token")))
    token.send_keys(server.token + Keys.ENTER)
    wait.until(lambda _: row(NVRAM) and row(ALARMED) and row(SENSOR))
    wait.until(lambda _: "ALARM" in row(ALARMED)[0].text and "ALARM" not in row(SENSOR)[0].text)
    wait.until(lambda _: "ZS3012" in row(NVRAM)[0].text and "64K-bit NVRAM" in row(NVRAM)[0].text)
    wait.until(lambda _: "Live" in text_of("events-state"))
    browser.save_screenshot(str(shots / "page-devices.png"))

    # A device: chosen by keyboard; its record, files, space and a raw page.
    act(lambda: browser.find_element(By.CSS_SELECTOR, f'button[data-rom="{NVRAM}"]').send_keys(Keys.ENTER))
    wait.until(lambda _: "MEM_NVRAM" in text_of("record"))
    upload = tmp_path / "notes.txt"
    upload.write_text("hello from the page\n")
    browser.find_element(By.ID, "upload-file").send_keys(str(upload))
    browser.find_element(By.ID, "upload-name").send_keys("NOTE.1")
    browser.find_element(By.CSS_SELECTOR, "#upload-form button").click()
    accept_confirmation()
    wait.until(lambda _: "NOTE.1" in text_of("tree"))
    listed = server.tool("ls", NVRAM)
    assert listed.stdout.split() == ["NOTE.1"], listed.stderr
    assert server.tool("cat", NVRAM, "NOTE.1").stdout == "hello from the page\n"
    assert "pages used" in text_of("space-text")
    browser.find_element(By.ID, "mkdir-name").send_keys("LOGS" + Keys.ENTER)
    accept_confirmation()
    wait.until(lambda _: "LOGS" in text_of("tree"))
    assert server.tool("ls", NVRAM).stdout.split() == ["NOTE.1", "LOGS/"]
    browser.find_element(By.ID, "page-number").send_keys(Keys.ENTER)
    wait.until(lambda _: "read twice and compared" in text_of("page-verdict"))
    browser.save_screenshot(str(shots / "page-device.png"))

    act(lambda: browser.find_element(By.CSS_SELECTOR, 'button[aria-label="Delete NOTE.1"]').click())
    accept_confirmation()
    wait.until(lambda _: "NOTE.1" not in text_of("tree"))
    act(lambda: browser.find_element(By.CSS_SELECTOR, 'button[aria-label="Remove directory LOGS/"]').click())
    accept_confirmation()
    wait.until(lambda _: "LOGS" not in text_of("tree"))
    assert server.tool("ls", NVRAM).stdout.split() == []

    # Changes on the bus show without a reload, through the event stream.
    assert server.tool("sim", "add", "1A", "--serial", ADDED[2:14]).returncode == 0
    wait.until(lambda _: row(ADDED))
    assert server.tool("sim", "alarm", SENSOR, "on").returncode == 0
    wait.until(lambda _: row(SENSOR) and "ALARM" in row(SENSOR)[0].text)

    # Another program holds the port: the page says so, and carries on once it is free.
    import zumf32

    with zumf32.Session():
        act(lambda: browser.find_element(By.CSS_SELECTOR, 'button[data-port="1:0"]').click())
        wait.until(lambda _: "is busy" in text_of("status"))
    wait.until(lambda _: "busy" not in text_of("status") and row(ADDED))

    # In a narrow window everything is still there, one column.
    browser.set_window_size(420, 900)
    wait.until(lambda _: browser.find_element(By.ID, "device-rows").is_displayed())
    browser.save_screenshot(str(shots / "page-narrow.png"))

    server.stop()
    wait.until(lambda _: "server went away" in text_of("status"))
    browser.save_screenshot(str(shots / "page-server-gone.png"))
