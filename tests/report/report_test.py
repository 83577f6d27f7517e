#!/usr/bin/env python3
"""btrcheck's reports for machines, run as a user runs them.

The JSON report of every sample run is validated against docs/report.schema.json and compared
with the protocol of the same run; the metrics are read by a strict parser of the Prometheus
text format written here. Paths come from the environment that ctest sets: BTRCHECK,
MAKE_FIXTURE, SCHEMA, SAMPLES, TEST_LIBRARY.
"""
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import jsonschema

BTRCHECK = os.environ["BTRCHECK"]
MAKE_FIXTURE = os.environ["MAKE_FIXTURE"]
SAMPLES = os.environ.get("SAMPLES", "")
TEST_LIBRARY = os.environ["TEST_LIBRARY"]
with open(os.environ["SCHEMA"], encoding="utf-8") as f:
    SCHEMA = json.load(f)
jsonschema.Draft202012Validator.check_schema(SCHEMA)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
ENV = {"LC_ALL": "C.UTF-8", "PATH": os.environ.get("PATH", "/usr/bin:/bin")}


def run(args, **kwargs):
    return subprocess.run([BTRCHECK] + args, capture_output=True, env=ENV, timeout=120, **kwargs)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def unescape(safe, escaped):
    """The bytes of a name from the report's form of it (the scheme the schema describes)."""
    data = safe.encode("utf-8")
    if not escaped:
        return data
    out, i = bytearray(), 0
    while i < len(data):
        if data[i:i + 2] == b"\\\\":
            out += b"\\"
            i += 2
        elif data[i:i + 2] == b"\\x":
            out.append(int(data[i + 2:i + 4], 16))
            i += 4
        else:
            out.append(data[i])
            i += 1
    return bytes(out)


def parse_report(text, test):
    """The objects of a JSON Lines report, each validated; checks the order of their types."""
    test.assertTrue(text.endswith("\n"), "the report ends with a line end")
    objects = []
    for line in text.splitlines():
        obj = json.loads(line)
        errors = sorted(VALIDATOR.iter_errors(obj), key=lambda e: list(e.path))
        test.assertEqual([], [f"{list(e.path)}: {e.message}" for e in errors], line)
        for key in ("started", "ended"):
            if key in obj:
                test.assertRegex(obj[key], RFC3339)
        objects.append(obj)
    test.assertEqual("run", objects[0]["type"])
    test.assertEqual("summary", objects[-1]["type"])
    test.assertTrue(all(o["type"] == "file" for o in objects[1:-1]))
    files = objects[1:-1]
    test.assertEqual(list(range(1, len(files) + 1)), [f["number"] for f in files])
    return objects[0], files, objects[-1]


def protocol_files(protocol):
    """Per file of a protocol (UTF-8, as printed): its path and its lines up to the next file."""
    blocks, current = [], None
    for line in protocol.split("\n"):
        if line.startswith("Обрабатываю файл : "):
            path = line[len("Обрабатываю файл : "):].removesuffix(" (с конца)")
            current = (path, [])
            blocks.append(current)
        elif line == "Обработка завершена":
            current = None
        elif current is not None and line:
            current[1].append(line)
    return blocks


def compare_with_protocol(test, protocol, files, summary):
    """The report says what the protocol of the same run says: files, counts, records."""
    blocks = protocol_files(protocol)
    test.assertEqual([b[0] for b in blocks], [f["path"] for f in files])
    for (path, lines), f in zip(blocks, files):
        with test.subTest(path=path):
            counts = [l for l in lines if l.startswith("Записей ")]
            if f["outcome"] == "open-failed":
                test.assertEqual(["! Ошибка : не смог открыть файл.  " + f["open_error"]["text"]],
                                 [l for l in lines if l.startswith("! Ошибка : не смог открыть")])
            else:
                test.assertEqual([f"Записей {f['records']}. Индексов {f['keys']}"], counts)
            passes = [l for l in lines if l.startswith("Читаю файл")]
            test.assertEqual(len(passes), len(f["passes"]))
            ends = [l for l in lines if l.startswith("Прочитал") or l.startswith("! Ошибка чтения")]
            want_passes, want_ends = [], []
            for p in f["passes"]:
                want_passes.append("Читаю файл в физическом порядке" if p["order"] == "physical"
                                   else f"Читаю файл по индексу {p['key']}")
                if "read_error" in p:
                    e = p["read_error"]
                    want_ends.append(f"! Ошибка чтения записи #{e['record']}. {e['text']}")
                elif p["records_read"] == p["records_expected"]:
                    want_ends.append(f"Прочитал удачно {p['records_read']} записей")
                else:
                    want_ends.append(f"Прочитал {p['records_read']} записей из "
                                     f"{p['records_expected']} . Нулевой ключ ?")
            test.assertEqual(want_passes, passes)
            test.assertEqual(want_ends, ends)
            logical = [l for l in lines if l.startswith("! Ошибка логической проверки записи #")]
            test.assertEqual(logical, [e["text"] for e in f["logical_errors"]])
            test.assertEqual([int(l.split("#")[1].split(".")[0]) for l in logical],
                             [e["record"] for e in f["logical_errors"]])
            test.assertEqual(f["outcome"] != "ok", any(l.startswith("!") for l in lines))
            others = [l for l in lines if l.startswith("!") and l not in logical
                      and not l.startswith("! Ошибка чтения записи #")
                      and not l.startswith("! Ошибка : не смог открыть")
                      and not l.startswith("! Ошибок структуры не показано")
                      and not l.startswith("! Проверка остановлена")]
            test.assertEqual(others, [x["text"] for x in f["structure_findings"]] +
                             f["other_errors"])
    text = protocol.split("Обработка завершена\n", 1)[1]
    test.assertIn(f"Ошибок чтения     : {summary['read_errors']}\n", text)
    test.assertIn(f"Логических ошибок : {summary['logical_errors']}\n", text)
    failed = [l[2:] for l in text.split("\n") if l.startswith("  ")]
    test.assertEqual(failed, [os.path.basename(f["path"]) for f in summary["failed_files"]])
    test.assertEqual(summary["files_checked"], len(files))


class JsonReport(unittest.TestCase):
    def check_run(self, args, directory):
        with tempfile.TemporaryDirectory() as out:
            report = os.path.join(out, "report.json")
            r = run(args + ["--json", report, directory])
            with open(report, encoding="utf-8") as f:
                head, files, summary = parse_report(f.read(), self)
        protocol = r.stdout.decode("utf-8")
        compare_with_protocol(self, protocol, files, summary)
        self.assertEqual(r.returncode, summary["exit_status"])
        self.assertFalse(summary["stopped"])
        self.assertEqual(head["directory"], directory)
        return head, files, summary

    def test_every_sample_run_matches_schema_and_protocol(self):
        if not os.path.isdir(SAMPLES):
            self.skipTest("no sample files at " + SAMPLES)
        for order in ("physical", "key0", "all"):
            for more in ([], ["--reverse"], ["--deep"]):
                with self.subTest(order=order, more=more):
                    head, files, summary = self.check_run(
                        ["--mask", "*.DAT", "--order", order] + more, SAMPLES)
                    self.assertEqual(order, head["order"])
                    self.assertEqual(5, len(files))
                    self.assertEqual(0, summary["exit_status"])
                    formats = {os.path.basename(f["path"]):
                               (f.get("family"), f.get("version"), f.get("page_size"))
                               for f in files}
                    self.assertEqual(("6.x", "6.0", 4096), formats["GALTELA.DAT"])
                    self.assertEqual(("5.x", None, 512), formats["MBBSEMU.DAT"])
                    self.assertEqual(("6.x", "6.1", 4096), formats["MULTIACS.DAT"])

    def test_findings_of_every_kind_match_schema_and_protocol(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([MAKE_FIXTURE, d], check=True)
            for order, deep in (("physical", []), ("all", []), ("physical", ["--deep"])):
                with self.subTest(order=order, deep=deep):
                    head, files, summary = self.check_run(["--order", order] + deep, d)
                    self.assertEqual(bool(deep), head["settings"]["deep"])
                    found = [len(f["structure_findings"]) + f["structure_findings_left_out"]
                             for f in files]
                    self.assertEqual(sum(found), summary["structure_findings"])
                    self.assertEqual(bool(deep), found[3] > 0)
                    self.assertEqual(["errors", "ok", "open-failed", "errors"],
                                     [f["outcome"] for f in files])
                    self.assertEqual(3, len(files[0]["logical_errors"]))
                    self.assertEqual("date", files[0]["logical_errors"][0]["field_type"])
                    self.assertEqual(30, files[2]["open_error"]["status"])
                    self.assertEqual("BTR_NOT_A_BTRIEVE_FILE", files[2]["open_error"]["status_name"])
                    self.assertEqual(2, files[3]["passes"][0]["read_error"]["status"])
                    self.assertEqual(1, summary["exit_status"])
                    self.assertEqual(3, summary["files_failed"])

    def test_names_that_are_no_utf8_come_back(self):
        names = [b"caf\xe9.dbt", b"\xc4\xe0\xed\\x41.dbt", "данные.dbt".encode(), b"back\\slash.dbt"]
        with tempfile.TemporaryDirectory() as d:
            for name in names:
                with open(os.path.join(d.encode(), name), "wb") as f:
                    f.write(b"no data file")
            with tempfile.TemporaryDirectory() as out:
                report = os.path.join(out, "r.json")
                run(["--json", report, d])
                with open(report, "rb") as f:
                    raw = f.read()
                raw.decode("utf-8")  # strict: every byte of the report is UTF-8
                _, files, summary = parse_report(raw.decode("utf-8"), self)
            got = sorted(unescape(f["path"], f["path_escaped"]) for f in files)
            self.assertEqual(sorted(os.path.join(d.encode(), n) for n in names), got)
            escaped = {unescape(f["path"], f["path_escaped"]): f["path_escaped"] for f in files}
            self.assertFalse(escaped[os.path.join(d, "данные.dbt").encode()])
            self.assertFalse(escaped[os.path.join(d, "back\\slash.dbt").encode()])
            self.assertTrue(escaped[os.path.join(d.encode(), b"caf\xe9.dbt")])
            self.assertEqual(got, sorted(unescape(f["path"], f["path_escaped"])
                                         for f in summary["failed_files"]))

    def test_standard_output_carries_only_the_report(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([MAKE_FIXTURE, d], check=True)
            r = run(["--json", "-", d])
            to_file = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
            to_file.close()
            try:
                run(["--json", to_file.name, d])
                with open(to_file.name, encoding="utf-8") as f:
                    _, want_files, _ = parse_report(f.read(), self)
            finally:
                os.unlink(to_file.name)
        self.assertEqual(1, r.returncode)
        _, files, summary = parse_report(r.stdout.decode("utf-8"), self)
        self.assertEqual(want_files, files)
        self.assertEqual(1, summary["exit_status"])
        self.assertEqual(b"", r.stderr)

    def test_a_stopped_run_ends_with_its_summary(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            for name in ("a_missing.dbt", "b_endless.dbt", "c_endless.dbt"):
                open(os.path.join(d, name), "w").close()
            report = os.path.join(out, "r.json")
            metrics = os.path.join(out, "m.prom")
            p = subprocess.Popen([BTRCHECK, "--engine-library", TEST_LIBRARY, "--json", report,
                                  "--metrics", metrics, d], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=ENV)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if os.path.exists(report) and '"type":"file"' in read_text(report):
                    break
                time.sleep(0.01)
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=60)
            self.assertEqual(143, p.returncode, err)
            with open(report, encoding="utf-8") as f:
                head, files, summary = parse_report(f.read(), self)
            self.assertEqual("library", head["engine"])
            self.assertTrue(summary["stopped"])
            self.assertEqual(signal.SIGTERM, summary["stop_signal"])
            self.assertEqual(143, summary["exit_status"])
            self.assertEqual(3, summary["files"])
            self.assertEqual(2, summary["files_checked"])
            self.assertEqual(["open-failed", "ok"], [f["outcome"] for f in files])
            self.assertLess(files[1]["passes"][0]["records_read"], 1000000000)
            series = parse_metrics(read_text(metrics), self)
            self.assertEqual(0, series[("btrcheck_last_run_success", ())])
            self.assertEqual(143, series[("btrcheck_last_run_exit_status", ())])

    def test_an_incomplete_run_says_so(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            for i in range(10002):
                open(os.path.join(d, f"f{i:05}.dbt"), "w").close()
            report, metrics = os.path.join(out, "r.json"), os.path.join(out, "m.prom")
            r = run(["--json", report, "--metrics", metrics, d])
            self.assertEqual(3, r.returncode, r.stderr)
            with open(report, encoding="utf-8") as f:
                head, files, summary = parse_report(f.read(), self)
            self.assertEqual((10000, 2), (head["files"], head["files_left_out"]))
            self.assertEqual(10000, len(files))
            self.assertTrue(summary["incomplete"])
            self.assertFalse(summary["stopped"])
            self.assertEqual((3, 2), (summary["exit_status"], summary["files_left_out"]))
            series = parse_metrics(read_text(metrics), self)
            self.assertEqual(0, series[("btrcheck_last_run_success", ())])


# ---------------------------------------------------------------------------------------------
# A strict parser of the Prometheus text exposition format (version 0.0.4).

METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL_NAME = r"[a-zA-Z_][a-zA-Z0-9_]*"
VALUE = r"[+-]?(?:Inf|NaN|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)"
SAMPLE = re.compile(rf"^({METRIC_NAME})(?:\{{(.*)\}})? ({VALUE})(?: (-?\d+))?$")
LABEL = re.compile(rf'({LABEL_NAME})="((?:[^"\\\n]|\\\\|\\"|\\n)*)"(,|$)')


def unescape_label(value):
    return re.sub(r'\\(\\|"|n)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def parse_metrics(text, test):
    """The series of a metrics text as {(name, ((label, value), ...)): value}; fails the test
    at anything the format does not allow: a line without its line end, a sample before its
    TYPE, a family split up, HELP or TYPE twice, a bad escape, a series twice."""
    test.assertTrue(text.endswith("\n"), "the text ends with a line end")
    series, typed, helped, done, current = {}, set(), set(), set(), None
    for line in text[:-1].split("\n"):
        test.assertNotEqual("", line, "no empty lines")
        if line.startswith("#"):
            m = re.match(rf"^# (HELP|TYPE) ({METRIC_NAME}) (.*)$", line)
            test.assertIsNotNone(m, line)
            kind, name, rest = m.groups()
            seen = helped if kind == "HELP" else typed
            test.assertNotIn(name, seen, line)
            test.assertNotIn(name, done, "a family's lines stay together: " + line)
            seen.add(name)
            if kind == "TYPE":
                test.assertIn(rest, ("counter", "gauge", "histogram", "summary", "untyped"))
            if current != name and current is not None:
                done.add(current)
            current = name
            continue
        m = SAMPLE.match(line)
        test.assertIsNotNone(m, "not a sample: " + repr(line))
        name, labels_text, value, _ = m.groups()
        test.assertIn(name, typed, "TYPE before the samples: " + line)
        test.assertEqual(current, name, "a family's samples stay together: " + line)
        labels, at = [], 0
        while labels_text is not None and at < len(labels_text):
            lm = LABEL.match(labels_text, at)
            test.assertIsNotNone(lm, "bad labels: " + repr(line))
            labels.append((lm.group(1), unescape_label(lm.group(2))))
            at = lm.end()
        key = (name, tuple(labels))
        test.assertNotIn(key, series, "a series twice: " + line)
        series[key] = float(value)
    return series


class Metrics(unittest.TestCase):
    def test_metrics_of_a_run_parse_strictly(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            subprocess.run([MAKE_FIXTURE, d], check=True)
            # Names with the three bytes a label value escapes (a valid file name, though odd).
            odd = 'q"uo\\te\nline.dbt'
            open(os.path.join(d, odd), "w").close()
            metrics = os.path.join(out, "btrcheck.prom")
            start = time.time()
            r = run(["--metrics", metrics, d])
            self.assertEqual(1, r.returncode)
            series = parse_metrics(read_text(metrics), self)
            self.assertEqual(["btrcheck.prom"], os.listdir(out), "no temporary file is left")
            self.assertEqual(0o644, os.stat(metrics).st_mode & 0o777)
        get = lambda name: series[(name, ())]
        self.assertEqual(0, get("btrcheck_last_run_success"))
        self.assertEqual(5, get("btrcheck_files"))
        self.assertEqual(4, get("btrcheck_files_failed"))
        self.assertEqual(3, get("btrcheck_read_errors"))
        self.assertEqual(3, get("btrcheck_logical_errors"))
        self.assertEqual(0, get("btrcheck_structure_errors"))
        self.assertGreaterEqual(get("btrcheck_last_run_duration_seconds"), 0)
        self.assertLess(abs(get("btrcheck_last_run_timestamp_seconds") - start), 60)
        ok = {dict(labels)["path"]: value for (name, labels), value in series.items()
              if name == "btrcheck_file_ok"}
        self.assertEqual({os.path.join(d, n): v for n, v in [
            ("a_dates_bad.dbt", 0), ("b_dates_ok.dbt", 1), ("c_text.dbt", 0), ("d_cut.dbt", 0),
            (odd, 0)]}, ok)

    def test_a_clean_run_succeeds(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            subprocess.run([MAKE_FIXTURE, d], check=True)
            metrics = os.path.join(out, "m.prom")
            self.assertEqual(0, run(["--mask", "b_*", "--metrics", metrics, d]).returncode)
            series = parse_metrics(read_text(metrics), self)
            self.assertEqual(1, series[("btrcheck_last_run_success", ())])

    def test_no_reader_sees_a_half_written_file(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            # Many files make a long text, so that a write in place would be seen half done.
            for i in range(400):
                open(os.path.join(d, f"f{i:04}.dbt"), "w").close()
            metrics = os.path.join(out, "m.prom")
            run(["--metrics", metrics, d])
            stop, reads, problems = threading.Event(), [0], []

            def read_all_the_time():
                while not stop.is_set():
                    with open(metrics, encoding="utf-8") as f:
                        text = f.read()
                    reads[0] += 1
                    if not text.endswith('"} 0\n') or text.count("btrcheck_file_ok{") != 400:
                        problems.append(len(text))

            reader = threading.Thread(target=read_all_the_time)
            reader.start()
            try:
                for _ in range(15):
                    run(["--metrics", metrics, d])
            finally:
                stop.set()
                reader.join()
            self.assertEqual([], problems)
            self.assertGreater(reads[0], 15)
            self.assertEqual(["m.prom"], os.listdir(out))


class RefusedOutputs(unittest.TestCase):
    def test_outputs_are_judged_before_the_first_file(self):
        with tempfile.TemporaryDirectory() as d, tempfile.TemporaryDirectory() as out:
            subprocess.run([MAKE_FIXTURE, d], check=True)
            data = os.path.join(d, "b_dates_ok.dbt")
            cases = [
                (["--json", os.path.join(out, "no", "r.json")], "No such file or directory"),
                (["--metrics", os.path.join(out, "no", "m.prom")], "No such file or directory"),
                (["--json", out], "Is a directory"),
                (["--metrics", ""], "the name is empty"),
                (["--json", data], "over a data file"),
                (["--metrics", data], "over a data file"),
                (["--json", os.path.join(out, "x"), "--save", os.path.join(out, "x")],
                 "name the same file"),
                (["--metrics", os.path.join(out, "x"), "--json", os.path.join(out, "x")],
                 "name the same file"),
            ]
            with open(data, "rb") as f:
                before = f.read()
            for args, reason in cases:
                with self.subTest(args=args):
                    r = run(args + [d])
                    self.assertEqual(2, r.returncode)
                    self.assertEqual(b"", r.stdout, "nothing was checked")
                    self.assertIn(reason, r.stderr.decode())
                    self.assertEqual(1, r.stderr.count(b"\n"))
            with open(data, "rb") as f:
                self.assertEqual(before, f.read())
            self.assertEqual([], os.listdir(out))


if __name__ == "__main__":
    unittest.main()
