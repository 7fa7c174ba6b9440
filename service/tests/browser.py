"""Headless Chromium (Debian's chromium and chromium-driver) through
selenium, for the browser tests. `python3 browser.py` exits 77 saying why
when no browser can start here, 0 when one can."""

import os
import shutil
import sys
import tempfile

CHROMIUM = os.environ.get("CHROMIUM_BIN") or shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = os.environ.get("CHROMEDRIVER_BIN") or shutil.which("chromedriver") or "/usr/bin/chromedriver"


def start():
    """A new browser with an empty profile of its own; the caller quits it
    (and removes `browser.profile`)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="ecfd-chromium-")
    o = webdriver.ChromeOptions()
    o.binary_location = CHROMIUM
    # This machine's network is closed: nothing of the browser's own may
    # try to reach out.
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--window-size=1280,1000",
              "--user-data-dir=" + profile):
        o.add_argument(a)
    try:
        d = webdriver.Chrome(service=Service(executable_path=DRIVER), options=o)
    except Exception:
        shutil.rmtree(profile, ignore_errors=True)
        raise
    d.profile = profile
    d.set_page_load_timeout(60)
    return d


def stop(d):
    try:
        d.quit()
    finally:
        shutil.rmtree(d.profile, ignore_errors=True)


if __name__ == "__main__":
    try:
        import selenium  # noqa: F401
    except ImportError:
        print("python3-selenium missing (scripts/deps.sh installs it): not run")
        sys.exit(77)
    for what, path in (("chromium", CHROMIUM), ("chromium-driver", DRIVER)):
        if not os.access(path, os.X_OK):
            print("%s missing (%s; scripts/deps.sh installs it): not run" % (what, path))
            sys.exit(77)
    try:
        stop(start())
    except Exception as e:
        print("no browser can start here (%s): not run" % str(e).splitlines()[0])
        sys.exit(77)
    sys.exit(0)
