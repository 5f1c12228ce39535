#!/usr/bin/python3
"""Drives headless Chromium through the board's web pages: opens /, logs in, reads the
status page, opens the greeting list and takes a screenshot; with a fourth argument (a WAV
file) it also changes a setting and uploads that file as a type 2 greeting. Prints one "key=value" line per
finding for the test to check; exits non-zero when a step fails."""
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait


def headless_chromium():
    """Debian's Chromium, headless, with a profile of its own: (driver, profile directory)."""
    profile = tempfile.mkdtemp(prefix="vmboard-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--window-size=1024,768", "--user-data-dir=" + profile):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts), profile


def main():
    base, password, shot = sys.argv[1], sys.argv[2], sys.argv[3]
    driver, profile = headless_chromium()
    try:
        wait = WebDriverWait(driver, 30)
        driver.get(base + "/")
        field = wait.until(EC.presence_of_element_located((By.ID, "password")))
        print("login_title=" + driver.title)
        field.send_keys(password)
        driver.find_element(By.ID, "login").click()
        status = wait.until(EC.presence_of_element_located((By.ID, "status")))
        print("index_title=" + driver.title)
        print("index_has_board=" + str("Board" in status.text))
        driver.find_element(By.LINK_TEXT, "Greeting list").click()
        wait.until(EC.presence_of_element_located((By.NAME, "SGFILE")))
        body = driver.find_element(By.TAG_NAME, "body").text
        print("list_has_type1=" + str("[Type #1]" in body))
        print("list_has_greeting=" + str("3.wav" in body))
        driver.save_screenshot(shot)
        print("screenshot_bytes=%d" % os.path.getsize(shot))
        if len(sys.argv) > 4:
            driver.get(base + "/settings.htm")
            field = wait.until(EC.presence_of_element_located((By.NAME, "PELQIPADDRESS")))
            field.clear()
            field.send_keys("10.1.1.9")
            field.submit()
            wait.until(lambda d: d.find_element(By.NAME, "PELQIPADDRESS").get_attribute("value") == "10.1.1.9")
            print("setting_saved=True")
            driver.get(base + "/greeting.htm")
            form = wait.until(EC.presence_of_element_located(
                (By.XPATH, "//form[input[@name='VSFPT_UPLOAD' and @value='42']]")))
            form.find_element(By.NAME, "uploadfile").send_keys(sys.argv[4])
            form.find_element(By.XPATH, ".//input[@type='submit']").click()
            wait.until(EC.title_is("Upload done"))
            print("upload_page=" + driver.current_url.rsplit("/", 1)[-1])
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
