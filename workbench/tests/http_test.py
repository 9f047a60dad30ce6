#!/usr/bin/env python3
"""The refusals of `talvex ui`, as plain HTTP: what a page of another site, a rebinding DNS name,
a request without the token or a path out of --dir gets."""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TALVEX = os.environ["TALVEX"]
IMAGES = os.environ["TALVEX_IMAGES"]
DEMO_KEYS = "A0A1A2A3A4A5\nB0B1B2B3B4B5\nD3F7D3F7D3F7\nA2A2A2A2A2A2\nB2B2B2B2B2B2\nA3A3A3A3A3A3\nB3B3B3B3B3B3\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def start(folder, *extra, device="emulator:demo"):
    process = subprocess.Popen([TALVEX, "--device", device, "ui", "--dir", folder, *extra],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    url = process.stdout.readline().strip()
    if not url.startswith("http://"):
        process.kill()
        raise RuntimeError("talvex ui did not start: " + process.stderr.read())
    return process, url


def stop(process):
    process.terminate()
    process.wait(10)
    process.stdout.close()
    stderr = process.stderr.read()
    process.stderr.close()
    return stderr


class Refusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="talvex-ui-http-")
        cls.folder = os.path.join(cls.top, "cards")
        os.mkdir(cls.folder)
        cls.outside = os.path.join(cls.top, "outside.mfd")
        shutil.copy(os.path.join(IMAGES, "MifareClassic1K.mfd"), cls.outside)
        shutil.copy(os.path.join(IMAGES, "MifareClassic1K.mfd"), os.path.join(cls.folder, "inside.mfd"))
        os.symlink(cls.outside, os.path.join(cls.folder, "link.mfd"))
        os.symlink(cls.top, os.path.join(cls.folder, "up"))
        keys = os.path.join(cls.top, "demo.keys")
        with open(keys, "w") as f:
            f.write(DEMO_KEYS)
        cls.process, cls.url = start(cls.folder, "--keys", keys)
        rest = cls.url[len("http://"):]
        cls.hostport, cls.token = rest.rstrip("/").split("/")
        cls.port = int(cls.hostport.rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        stderr = stop(cls.process)
        assert cls.token not in stderr, "the token was logged"
        shutil.rmtree(cls.top, ignore_errors=True)

    def request(self, method, path, body=None, headers=None, token=True, raw=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        h = {"Host": self.hostport}
        if token:
            h["X-Talvex-Token"] = self.token
        if body is not None or raw is not None:
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        connection.request(method, path, body=data, headers=h)
        response = connection.getresponse()
        content = response.read()
        connection.close()
        return response.status, response.headers, content

    def api(self, method, path, body=None, **kw):
        status, _, content = self.request(method, "/api/" + path, body, **kw)
        return status, json.loads(content) if content else None

    def test_every_request_needs_the_token(self):
        for path in ("/", "/" + "0" * 64 + "/", "/" + "0" * 64 + "/app.js", "/api/field", "/api/info"):
            with self.subTest(path=path):
                status, _, _ = self.request("GET", path, token=False)
                self.assertEqual(status, 403)
        # One character off, whatever the token ends with.
        wrong = self.token[:-1] + ("1" if self.token.endswith("0") else "0")
        status, _ = self.api("GET", "info", headers={"X-Talvex-Token": wrong})
        self.assertEqual(status, 403)
        status, _ = self.api("POST", "read", {"uid": "D3401C7A"}, token=False)
        self.assertEqual(status, 403)
        # The token in the path opens the page's files only, not the API.
        status, _, _ = self.request("GET", f"/api/info?token={self.token}", token=False)
        self.assertEqual(status, 403)
        status, headers, page = self.request("GET", f"/{self.token}/", token=False)
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        self.assertNotIn("unsafe-inline", headers["Content-Security-Policy"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        # No inline script: every script element names its file.
        for tag in page.decode().split("<script")[1:]:
            self.assertIn('src="', tag.split(">")[0])
            self.assertTrue(tag.split(">", 1)[1].startswith("</script"))

    def test_foreign_host_and_origin_are_refused(self):
        cases = [
            ({"Host": f"attacker.example:{self.port}"}, "rebinding name"),
            ({"Host": "127.0.0.1"}, "no port"),
            ({"Origin": "http://attacker.example"}, "another site"),
            ({"Origin": f"http://127.0.0.1:{self.port + 1}"}, "another port"),
            ({"Origin": "null"}, "an opaque origin"),
        ]
        for headers, why in cases:
            with self.subTest(why=why):
                status, _ = self.api("POST", "read", {"uid": "D3401C7A"}, headers=headers)
                self.assertEqual(status, 403)
                status, _ = self.api("GET", "field", headers=headers)
                self.assertEqual(status, 403)
        status, _ = self.api("GET", "info", headers={"Origin": f"http://127.0.0.1:{self.port}"})
        self.assertEqual(status, 200)
        status, _ = self.api("GET", "info", headers={"Host": f"localhost:{self.port}"})
        self.assertEqual(status, 200)

    def test_state_changes_are_posts_of_json(self):
        status, _ = self.api("GET", "read?uid=D3401C7A")
        self.assertEqual(status, 404)
        status, _, _ = self.request("POST", "/api/read", raw="uid=D3401C7A",
                                    headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 415)
        status, _, _ = self.request("POST", "/api/read", raw="not json")
        self.assertEqual(status, 400)

    def test_request_size_and_shape_are_bounded(self):
        status, _, _ = self.request("POST", "/api/ndef/write", raw=json.dumps({"value": "x" * (70 * 1024)}))
        self.assertEqual(status, 413)
        for body in ("[" * 60000, "[" * 30000 + "]" * 30000, '{"uid": 1}', '{"doc": -1, "unit": 0}'):
            with self.subTest(body=body[:12]):
                status, _, _ = self.request("POST", "/api/read" if "uid" in body or "[" in body else "/api/reveal",
                                            raw=body)
                self.assertEqual(status, 400)
        status, _ = self.api("GET", "info")
        self.assertEqual(status, 200)

    def test_paths_outside_the_folder_are_refused(self):
        for path in ("../outside.mfd", "/etc/passwd", "link.mfd", "up/outside.mfd", "up/cards/inside.mfd",
                     "./inside.mfd", "a//inside.mfd", "inside.mfd/", "..", "x\\..\\outside.mfd"):
            with self.subTest(path=path):
                status, body = self.api("POST", "open", {"path": path})
                self.assertEqual(status, 403, body)
        status, body = self.api("POST", "open", {"path": "inside.mfd"})
        self.assertEqual(status, 200, body)
        doc = body["id"]
        before = read(self.outside)
        for path in ("../written.nfc", "up/written.nfc", "/tmp/written.nfc"):
            with self.subTest(save=path):
                status, _ = self.api("POST", "save", {"doc": doc, "path": path, "format": "nfc"})
                self.assertEqual(status, 403)
        self.assertFalse(os.path.exists(os.path.join(self.top, "written.nfc")))
        # Saving where a link is replaces the link; what it pointed at is left alone.
        status, _ = self.api("POST", "save", {"doc": doc, "path": "link.mfd", "format": "raw"})
        self.assertEqual(status, 200)
        self.assertFalse(os.path.islink(os.path.join(self.folder, "link.mfd")))
        self.assertEqual(read(self.outside), before)
        status, listing = self.api("GET", "files?dir=up")
        self.assertEqual(status, 403)
        status, listing = self.api("GET", "files")
        names = [e["name"] for e in listing["entries"]]
        self.assertIn("inside.mfd", names)
        self.assertNotIn("up", names)

    def test_keys_stay_masked_and_bricking_needs_confirmation(self):
        self.api("GET", "field")
        status, doc = self.api("POST", "read", {"uid": "D3401C7A"})
        self.assertEqual(status, 200)
        shown = json.dumps(doc)
        for key in ("D3F7D3F7D3F7", "A2A2A2A2A2A2", "B2B2B2B2B2B2"):
            self.assertNotIn('"' + '", "'.join(key[i:i + 2] for i in range(0, 12, 2)) + '"', shown)
        self.assertEqual(doc["units"][7]["bytes"][:6], ["**"] * 6)
        status, revealed = self.api("POST", "reveal", {"doc": doc["id"], "unit": 7})
        self.assertEqual(revealed["bytes"][:6], ["D3", "F7", "D3", "F7", "D3", "F7"])
        trailer = doc["units"][11]["bytes"]
        frozen = trailer[:6] + ["77", "87", "88"] + trailer[9:]
        status, body = self.api("POST", "edit", {"doc": doc["id"], "unit": 11, "bytes": frozen})
        self.assertEqual(status, 409, body)
        inconsistent = trailer[:6] + ["FF", "FF", "FF"] + trailer[9:]
        status, body = self.api("POST", "edit", {"doc": doc["id"], "unit": 11, "bytes": inconsistent})
        self.assertEqual(status, 409, body)
        self.assertIn("inverted copies", body["error"])
        status, _ = self.api("POST", "edit", {"doc": doc["id"], "unit": 11, "bytes": frozen, "confirm_lock": True})
        self.assertEqual(status, 200)
        status, body = self.api("POST", "write", {"doc": doc["id"], "confirm": True})
        self.assertEqual(status, 409)
        self.assertIn("second confirmation", body["error"])
        status, body = self.api("POST", "write", {"doc": doc["id"]})
        self.assertEqual(status, 409)

    def test_a_trailer_is_written_after_the_second_confirmation(self):
        self.api("GET", "field")
        status, doc = self.api("POST", "read", {"uid": "D3401C7A"})
        trailer = doc["units"][19]["bytes"]  # sector 4: transport configuration, key A FF...
        self.assertEqual(trailer[6:10], ["FF", "07", "80", "69"])
        changed = trailer[:6] + ["7F", "07", "88", "69"] + ["11", "22", "33", "44", "55", "66"]
        status, _ = self.api("POST", "edit", {"doc": doc["id"], "unit": 19, "bytes": changed})
        self.assertEqual(status, 200)
        status, plan = self.api("GET", f"plan?id={doc['id']}")
        self.assertEqual([c["unit"] for c in plan["changes"]], [19])
        self.assertEqual(plan["changes"][0]["changed"], [6, 8, 10, 11, 12, 13, 14, 15])
        self.assertEqual(plan["trailers"], 1)
        status, result = self.api("POST", "write", {"doc": doc["id"], "confirm": True, "confirm_trailers": True})
        self.assertEqual(status, 200, result)
        self.assertEqual(result["written"], [19])
        status, again = self.api("POST", "read", {"uid": "D3401C7A"})
        self.assertEqual(again["units"][19]["bytes"][6:10], ["7F", "07", "88", "69"])
        self.assertEqual(again["units"][19]["condition"], "011")

    def test_page_card_and_type4_writes(self):
        self.api("GET", "field")
        for uid, unit in (("047C55129B2E80", 1), ("045E219A336180", 10)):
            with self.subTest(uid=uid):
                status, doc = self.api("POST", "read", {"uid": uid})
                self.assertEqual(status, 200, doc)
                after = list(doc["units"][unit]["bytes"])
                after[-1] = "21" if after[-1] != "21" else "22"
                status, _ = self.api("POST", "edit", {"doc": doc["id"], "unit": unit, "bytes": after})
                status, result = self.api("POST", "write", {"doc": doc["id"], "confirm": True})
                self.assertEqual(status, 200, result)
                self.assertEqual(result["written"], [unit])
                status, again = self.api("POST", "read", {"uid": uid})
                self.assertEqual(again["units"][unit]["bytes"], after)
        # The lock bytes of a page card only when confirmed, and the client library keeps to it.
        status, doc = self.api("POST", "read", {"uid": "045E219A336180"})
        locked = doc["units"][2]["bytes"][:2] + ["FF", "FF"]
        status, body = self.api("POST", "edit", {"doc": doc["id"], "unit": 2, "bytes": locked})
        self.assertEqual(status, 409, body)
        self.assertIn("never be cleared", body["error"])

    def test_block_zero_is_never_written(self):
        self.api("GET", "field")
        status, doc = self.api("POST", "read", {"uid": "D3401C7A"})
        block0 = doc["units"][0]["bytes"]
        status, _ = self.api("POST", "edit", {"doc": doc["id"], "unit": 0, "bytes": ["00"] * 4 + block0[4:]})
        self.assertEqual(status, 200)
        block4 = ["42"] * 16
        status, _ = self.api("POST", "edit", {"doc": doc["id"], "unit": 13, "bytes": block4})
        status, body = self.api("POST", "write", {"doc": doc["id"], "confirm": True})
        self.assertEqual(status, 200, body)
        self.assertEqual([f["unit"] for f in body["failed"]], [0, 13])
        self.assertIn("block 0", body["failed"][0]["reason"])
        # Sector 3 is read-only data: the card refuses, and says so.
        self.assertIn("sector 3", body["failed"][1]["reason"])
        self.assertEqual(body["written"], [])
        status, again = self.api("POST", "read", {"uid": "D3401C7A"})
        self.assertEqual(again["units"][0]["bytes"], block0)


class Listening(unittest.TestCase):
    def test_anything_but_loopback_warns(self):
        folder = tempfile.mkdtemp(prefix="talvex-ui-listen-")
        try:
            process, url = start(folder, "--listen", "0.0.0.0")
            self.assertTrue(url.startswith("http://127.0.0.1:"))
            self.assertIn("WARNING", stop(process))
            process, url = start(folder)
            self.assertTrue(url.startswith("http://127.0.0.1:"))
            self.assertEqual(stop(process), "")
        finally:
            shutil.rmtree(folder)

    def test_a_folder_that_is_not_there_is_refused(self):
        result = subprocess.run([TALVEX, "ui", "--dir", "/nonexistent/cards"], capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(result.returncode, 2)
        self.assertIn("/nonexistent/cards", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
