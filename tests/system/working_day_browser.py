#!/usr/bin/python3
"""The administrator of the working-day test at a browser: headless Chromium on the LAN router.
With a greeting file it sets the board's web password (the setting it changes), logs in with
it and uploads the greeting; without one it only logs in. Either way it ends with a screenshot
of the status page.

    working_day_browser.py BASE PASSWORD SCREENSHOT [GREETING_WAV]

Prints one "key=value" line per finding; exits non-zero when a step fails."""
import os
import shutil
import sys

from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from chromium_session import headless_chromium  # noqa: E402


def main():
    base, password, shot = sys.argv[1:4]
    greeting = sys.argv[4] if len(sys.argv) > 4 else None
    driver, profile = headless_chromium()
    try:
        wait = WebDriverWait(driver, 30)
        if greeting:
            # A board without a web password shows its pages at once: the administrator sets one.
            driver.get(base + "/newpw.htm")
            field = wait.until(EC.presence_of_element_located((By.NAME, "NEWPASSWORD")))
            field.send_keys(password)
            field.submit()
        driver.get(base + "/")
        field = wait.until(EC.presence_of_element_located((By.ID, "password")))
        print("login_title=" + driver.title, flush=True)
        field.send_keys(password)
        driver.find_element(By.ID, "login").click()
        status = wait.until(EC.presence_of_element_located((By.ID, "status")))
        print("logged_in=" + str("Board" in status.text), flush=True)

        if greeting:
            driver.get(base + "/greeting.htm")
            form = wait.until(EC.presence_of_element_located(
                (By.XPATH, "//form[input[@name='VSFPT_UPLOAD' and @value='42']]")))
            form.find_element(By.NAME, "uploadfile").send_keys(greeting)
            form.find_element(By.XPATH, ".//input[@type='submit']").click()
            wait.until(EC.title_is("Upload done"))
            print("upload_page=" + driver.current_url.rsplit("/", 1)[-1], flush=True)

        driver.get(base + "/index.htm")
        wait.until(EC.presence_of_element_located((By.ID, "status")))
        driver.save_screenshot(shot)
        print("screenshot_bytes=%d" % os.path.getsize(shot), flush=True)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
