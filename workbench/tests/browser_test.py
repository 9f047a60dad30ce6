#!/usr/bin/env python3
"""The workbench in a real browser: Debian's chromium, headless, driven by selenium.

Starts `talvex ui` against the emulated reader's demo field and a Classic card written back to
its image (rw), and does in the page what a user does: read the cards, edit and write a block,
try a bricking access choice, compare two images, look at the trace. Saves a screenshot of each
view into --screenshots. Prints the page's size and the read-to-map benchmark as figures; neither
is asserted.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ready
from selenium.webdriver.support.ui import Select, WebDriverWait

ARGS = None
DEMO_KEYS = ["A0A1A2A3A4A5", "B0B1B2B3B4B5", "D3F7D3F7D3F7", "A2A2A2A2A2A2", "B2B2B2B2B2B2",
             "A3A3A3A3A3A3", "B3B3B3B3B3B3"]
RW_UID = "9A51B639"


def read(path, mode):
    with open(path, mode) as f:
        return f.read()


def start_ui(talvex, folder, device, extra=()):
    """`talvex ui` in the folder, with its address read from its first line of output."""
    process = subprocess.Popen([os.path.abspath(talvex), "--device", device, "ui", "--dir", ".", *extra], cwd=folder,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline().strip()
    if not line.startswith("http://"):
        process.kill()
        raise RuntimeError("talvex ui did not start: " + line)
    return process, line


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = ARGS.chromium
    for flag in ("--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", "--window-size=1400,1000",
                 "--user-data-dir=" + tempfile.mkdtemp(prefix="talvex-chromium-")):
        options.add_argument(flag)
    if os.geteuid() == 0:  # chromium's sandbox will not start as root
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(ARGS.chromedriver), options=options)


class Workbench(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="talvex-ui-")
        shutil.copy(os.path.join(ARGS.images, "MifareClassic1K.mfd"), os.path.join(cls.folder, "wallet.mfd"))
        cls.original = read(os.path.join(cls.folder, "wallet.mfd"), "rb")
        with open(os.path.join(cls.folder, "demo.keys"), "w") as f:
            f.write("\n".join(DEMO_KEYS) + "\n")
        cls.process, cls.url = start_ui(ARGS.talvex, cls.folder, "emulator:demo,rw,cards=wallet.mfd,out=out.txt",
                                        ["--keys", "demo.keys"])
        cls.driver = browser()
        cls.wait = WebDriverWait(cls.driver, 20)
        cls.driver.get(cls.url)
        cls.wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready") == "1")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.process.terminate()
        cls.process.wait(10)
        cls.process.stdout.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def shot(self, name, showing=None):
        if ARGS.screenshots:
            os.makedirs(ARGS.screenshots, exist_ok=True)
            if showing:
                self.driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", showing)
            else:
                self.driver.execute_script("window.scrollTo(0, 0)")
            self.driver.save_screenshot(os.path.join(ARGS.screenshots, name + ".png"))

    def tab(self, name):
        self.driver.find_element(By.CSS_SELECTOR, f'#tabs button[data-tab="{name}"]').click()

    def by_id(self, name):
        return self.driver.find_element(By.ID, name)

    def read(self, uid):
        self.tab("field")
        self.wait.until(ready.element_to_be_clickable((By.CSS_SELECTOR, f'#field-cards tr[data-uid="{uid}"] button.read')))
        self.driver.find_element(By.CSS_SELECTOR, f'#field-cards tr[data-uid="{uid}"] button.read').click()
        self.wait.until(lambda d: f"UID {uid}" in d.find_element(By.ID, "doc-info").text)

    def blocks(self):
        return self.driver.find_elements(By.CSS_SELECTOR, "#sector-map .block")

    def field(self):
        """The field table as the page shows it, read in one step: it is redrawn as cards come and go."""
        return dict(self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#field-cards tbody tr'))"
            ".map(r => [r.dataset.uid, r.querySelector('.type').textContent])"))

    def test_1_demo_field(self):
        found = self.wait.until(lambda d: self.field() or None)
        self.assertEqual(found["D3401C7A"], "Classic 1K")
        self.assertIn("045E219A336180", found)
        self.assertEqual(found["047C55129B2E80"], "ISO 14443-4")
        self.assertIn(RW_UID, found)
        self.shot("field")
        # A card taken out of the field leaves the table, and comes back when put back.
        with open(os.path.join(self.folder, "out.txt"), "w") as f:
            f.write("045E219A336180\n")
        self.wait.until(lambda d: "045E219A336180" not in self.field() and "D3401C7A" in self.field())
        os.remove(os.path.join(self.folder, "out.txt"))
        self.wait.until(lambda d: "045E219A336180" in self.field())

    def test_2_classic_card_map(self):
        self.read("D3401C7A")
        sectors = self.driver.find_elements(By.CSS_SELECTOR, "#sector-map .sector")
        self.assertEqual(len(sectors), 16)
        kinds = {int(b.get_attribute("data-n")): b.get_attribute("data-kind") for b in self.blocks()}
        self.assertEqual(len(kinds), 64)
        self.assertEqual(kinds[0], "manufacturer")
        self.assertEqual(kinds[8], "value")
        for n, kind in kinds.items():
            if n % 4 == 3:
                self.assertEqual(kind, "trailer", n)
            elif n not in (0, 8):
                self.assertEqual(kind, "data", n)
        value = self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="8"] .note').text
        self.assertIn("value 100", value)
        # Keys are masked in the map and in the page's source until revealed.
        trailer = self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="7"] .bytes').text
        self.assertTrue(trailer.startswith("** ** ** ** ** **"), trailer)
        self.assertNotIn("D3F7D3F7D3F7", self.driver.page_source.replace(" ", ""))
        self.assertNotIn("D3 F7 D3 F7", self.driver.page_source)
        self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="7"]').click()
        self.by_id("reveal-keys").click()
        self.wait.until(lambda d: d.find_element(By.ID, "edit-hex").get_attribute("value").startswith("D3 F7 D3 F7"))
        self.shot("card")

    def test_2b_value_view_and_page_card(self):
        self.read("D3401C7A")
        self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="9"]').click()
        self.by_id("edit-value").send_keys("-42")
        self.by_id("apply-value").click()
        self.wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '.block[data-n="9"]').get_attribute("data-kind")
                        == "value")
        self.assertIn("value -42 (address 9)", self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="9"]').text)
        self.read("045E219A336180")
        kinds = [b.get_attribute("data-kind") for b in self.blocks()]
        self.assertEqual(kinds[:5], ["manufacturer", "manufacturer", "lock", "otp", "data"])
        self.assertEqual(len(kinds), 16)
        self.assertIn("example.com/talvex", self.by_id("ndef-view-records").text)

    def test_3_edit_and_write_a_block(self):
        self.read(RW_UID)
        self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="5"]').click()
        edit = self.by_id("edit-hex")
        edit.clear()
        edit.send_keys("54 41 4C 56 45 58 20 77 6F 72 6B 62 65 6E 63 68")
        self.by_id("apply-edit").click()
        self.wait.until(lambda d: "changed in the image" in d.find_element(By.ID, "edit-message").text)
        self.by_id("write-card").click()
        plan = self.wait.until(ready.visibility_of_element_located((By.ID, "write-plan")))
        rows = plan.find_elements(By.CSS_SELECTOR, "#plan-table tr[data-unit]")
        self.assertEqual([r.get_attribute("data-unit") for r in rows], ["5"])
        self.shot("write", plan)
        self.by_id("confirm-write").click()
        self.wait.until(lambda d: "Written: 5" in d.find_element(By.ID, "write-result").text)
        image = read(os.path.join(self.folder, "wallet.mfd"), "rb")
        self.assertEqual(image[5 * 16:6 * 16], b"TALVEX workbench")
        changed = [i for i in range(len(image)) if image[i] != self.original[i]]
        self.assertEqual(changed, [i for i in range(80, 96) if self.original[i] != image[i]])

    def test_4_access_editor_refuses_a_bricking_choice(self):
        self.read(RW_UID)
        self.tab("access")
        # Trailer condition 111: the access bits can never be changed again. Data blocks 000: the
        # bytes are C1 C2 C3 = 1000 each, stored with their inverted copies.
        Select(self.by_id("acc-g3")).select_by_value("7")
        self.wait.until(lambda d: d.find_element(By.ID, "acc-lockout").text != "")
        self.assertEqual(self.by_id("acc-bytes").text, "778788")
        self.by_id("acc-sector").clear()
        self.by_id("acc-sector").send_keys("2")
        self.by_id("acc-apply").click()
        self.wait.until(lambda d: d.find_element(By.ID, "acc-message").text.startswith("Refused"))
        self.shot("access")
        # Nothing changed in the image: no trailer to write.
        self.tab("card")
        self.by_id("write-card").click()
        self.wait.until(lambda d: "Nothing to write" in d.find_element(By.ID, "write-result").text)

    def test_5_diff_marks_exactly_the_changed_bytes(self):
        self.read(RW_UID)
        first = self.driver.find_element(By.ID, "doc-select").get_attribute("value")
        self.driver.find_element(By.CSS_SELECTOR, '.block[data-n="9"]').click()
        edit = self.by_id("edit-hex")
        hexes = edit.get_attribute("value").split()
        hexes[0], hexes[15] = "AA", "55" if hexes[15] != "55" else "66"
        edit.clear()
        edit.send_keys(" ".join(hexes))
        self.by_id("apply-edit").click()
        self.wait.until(lambda d: "changed in the image" in d.find_element(By.ID, "edit-message").text)
        self.read(RW_UID)
        second = self.driver.find_element(By.ID, "doc-select").get_attribute("value")
        self.tab("diff")
        self.wait.until(lambda d: len(Select(d.find_element(By.ID, "diff-a")).options) >= 2)
        Select(self.by_id("diff-a")).select_by_value(first)
        Select(self.by_id("diff-b")).select_by_value(second)
        self.by_id("diff-run").click()
        self.wait.until(lambda d: "differ" in d.find_element(By.ID, "diff-summary").text)
        marked = self.driver.find_elements(By.CSS_SELECTOR, "#diff-view .byte.changed")
        rows = {m.find_element(By.XPATH, "ancestor::tr").get_attribute("data-n") for m in marked}
        indices = sorted({int(m.get_attribute("data-i")) for m in marked})
        expected = [0] + ([15] if self.original[9 * 16 + 15] != int(hexes[15], 16) else [])
        if self.original[9 * 16] == 0xAA:
            expected.remove(0)
        self.assertEqual(rows, {"9"})
        self.assertEqual(indices, expected)
        self.assertEqual(len(marked), 2 * len(expected))  # both sides
        self.shot("diff")
        self.by_id("diff-only").click()
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#diff-view tr[data-n]")) == 1)

    def test_6_trace_lists_the_session(self):
        self.tab("trace")
        rows_js = """return Array.from(document.querySelectorAll('#trace-table tbody tr'))
                     .map(r => [r.hidden, r.dataset.operation, r.innerText])"""
        rows = self.wait.until(lambda d: d.execute_script(rows_js) or None)
        shown = [text for hidden, _, text in rows if not hidden]
        self.assertTrue(shown)
        self.assertFalse(any(op == "field" for hidden, op, _ in rows if not hidden))
        self.assertTrue(any("read D3401C7A" in t and "authenticating" in t for t in shown))
        self.assertTrue(any(f"write {RW_UID}" in t and "writing block 5" in t for t in shown), shown[:20])
        self.assertFalse(any("D3F7D3F7" in t.replace(" ", "") for _, _, t in rows))
        self.shot("trace")
        self.by_id("trace-hide-field").click()
        rows = self.driver.execute_script(rows_js)
        self.assertTrue(any("select D3401C7A" in t for hidden, _, t in rows if not hidden))

    def test_7_ndef(self):
        self.tab("ndef")
        Select(self.by_id("ndef-uid")).select_by_value("047C55129B2E80")
        self.by_id("ndef-read").click()
        self.wait.until(lambda d: "Hello from the Type 4 card" in d.find_element(By.ID, "ndef-records").text)
        # The record read goes into the form to be edited.
        self.driver.find_element(By.CSS_SELECTOR, "#ndef-records li").click()
        self.assertEqual(self.by_id("ndef-kind").get_attribute("value"), "text")
        self.assertEqual(self.by_id("ndef-value").get_attribute("value"), "Hello from the Type 4 card")
        Select(self.by_id("ndef-kind")).select_by_value("uri")
        self.by_id("ndef-value").clear()
        self.by_id("ndef-value").send_keys("https://example.com/workbench")
        self.by_id("ndef-write").click()
        self.wait.until(ready.visibility_of_element_located((By.ID, "ndef-plan")))
        self.by_id("ndef-confirm").click()
        self.wait.until(lambda d: d.find_element(By.ID, "ndef-message").text == "Written.")
        self.by_id("ndef-read").click()
        self.wait.until(lambda d: "example.com/workbench" in d.find_element(By.ID, "ndef-records").text)
        self.shot("ndef")

    def test_8_files_open_and_save(self):
        self.read(RW_UID)
        self.tab("files")
        self.by_id("save-path").send_keys("copy.nfc")
        Select(self.by_id("save-format")).select_by_value("nfc")
        self.by_id("save-button").click()
        self.wait.until(lambda d: "Saved copy.nfc" in d.find_element(By.ID, "save-result").text)
        self.assertTrue(read(os.path.join(self.folder, "copy.nfc"), "r").startswith("Filetype:"))
        self.wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#files button[data-name="copy.nfc"]'))
        self.driver.find_element(By.CSS_SELECTOR, '#files button[data-name="copy.nfc"]').click()
        self.wait.until(lambda d: "UID 9A51B639" in d.find_element(By.ID, "doc-info").text)
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#sector-map .sector")), 16)
        self.shot("files")

    def test_9_figures(self):
        """The page's size and the read-to-map time, reported: figures, not assertions."""
        token = self.url.rstrip("/").rsplit("/", 1)[1]
        total = 0
        for name in ("", "style.css", "api.js", "app.js", "map.js", "editor.js", "access.js", "diff.js"):
            with urllib.request.urlopen(self.url + name) as response:
                total += len(response.read())
        print(f"figure workbench.page_bytes {total}")
        self.assertLess(total, 300 * 1024)
        draws, reads = [], []
        for _ in range(5):
            self.read("D3401C7A")
            body = self.driver.find_element(By.TAG_NAME, "body")
            draws.append(float(body.get_attribute("data-draw-ms")))
            reads.append(float(body.get_attribute("data-read-ms")))
        draws.sort()
        reads.sort()
        print(f"figure workbench.map_draw_ms {draws[2]:.1f}  (median of 5; the read itself {reads[2]:.1f} ms)")
        del token


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvex", required=True)
    parser.add_argument("--images", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--screenshots")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
