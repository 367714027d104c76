"""speechkit.read_textgrid and speechkit.write_textgrid against the TextGrids Praat wrote
(textgrid/tests/data), run by CTest with Debian's python3; KIT_SOURCE_DIR names the repository.
"""
import math
import os
import re
import shutil
import tempfile
import unittest
import warnings

import numpy as np

import speechkit

DATA = os.path.join(os.environ["KIT_SOURCE_DIR"], "textgrid", "tests", "data")
PRAAT_FILES = {
    "praat_long_ascii.TextGrid": ("long", "utf-8"),
    "praat_short_ascii.TextGrid": ("short", "utf-8"),
    "praat_long_utf16.TextGrid": ("long", "utf-16"),
    "praat_short_utf16.TextGrid": ("short", "utf-16"),
    "praat_long_utf8.TextGrid": ("long", "utf-8"),
    "praat_short_utf8.TextGrid": ("short", "utf-8"),
    "praat_long_latin1.TextGrid": ("long", "latin-1"),
}


def data(name):
    return os.path.join(DATA, name)


def contents(path):
    with open(path, "rb") as f:
        return f.read()


# The tiers of praat_*_utf16.TextGrid, as make_fixtures.praat made them.
def unicode_tiers():
    return [
        {"name": "Wörter", "kind": "interval",
         "start": [0, 0.30000000000000004, 0.3333333333333333, 1.25, 2.1],
         "end": [0.30000000000000004, 0.3333333333333333, 1.25, 2.1, 2.5],
         "labels": ["", 'say "hi"', "two\nlines", "café", ""]},
        {"name": "phones", "start": [0, 1e-05, 0.30000000000000004, 0.7],
         "end": [1e-05, 0.30000000000000004, 0.7, 2.5], "labels": ["sil", "", "ʃ", "eɪ"]},
        {"name": "tones", "time": np.array([0.5, 1.2345678, 1.75]), "labels": ["H*", "日本語", "L-%"]},
        {"name": "marks", "kind": "point", "time": [2], "labels": ["😀"]},
    ]


class Scratch:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="textgrid_test.")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path)


class TextGridTest(unittest.TestCase):
    def test_read_gives_tiers_as_arrays_and_lists_and_the_layout(self):
        grid = speechkit.read_textgrid(data("praat_long_utf16.TextGrid"))
        self.assertEqual(set(grid), {"xmin", "xmax", "tiers", "form", "encoding", "newline"})
        self.assertEqual((grid["xmin"], grid["xmax"]), (0.0, 2.5))
        self.assertEqual((grid["form"], grid["encoding"], grid["newline"]), ("long", "utf-16", "\n"))
        self.assertEqual([t["name"] for t in grid["tiers"]], ["Wörter", "phones", "tones", "marks"])
        words, phones, tones, marks = grid["tiers"]
        self.assertEqual(set(words), {"name", "kind", "xmin", "xmax", "start", "end", "labels"})
        self.assertEqual(set(tones), {"name", "kind", "xmin", "xmax", "time", "labels"})
        self.assertEqual((words["kind"], tones["kind"]), ("interval", "point"))
        self.assertEqual(words["start"].dtype, np.float64)
        self.assertEqual(words["start"].shape, (5,))
        self.assertEqual(words["start"].tolist(), [0, 0.30000000000000004, 0.3333333333333333, 1.25, 2.1])
        self.assertEqual(words["end"].tolist(), [0.30000000000000004, 0.3333333333333333, 1.25, 2.1, 2.5])
        self.assertEqual(words["labels"], ["", 'say "hi"', "two\nlines", "café", ""])
        self.assertEqual(phones["labels"], ["sil", "", "ʃ", "eɪ"])
        self.assertEqual(tones["time"].tolist(), [0.5, 1.2345678, 1.75])
        self.assertEqual(tones["labels"], ["H*", "日本語", "L-%"])
        self.assertEqual((marks["time"].tolist(), marks["labels"]), ([2.0], ["😀"]))
        self.assertEqual((marks["xmin"], marks["xmax"]), (0.0, 2.5))

    def test_what_read_gives_writes_back_the_very_bytes_praat_wrote(self):
        with Scratch() as d:
            for name, (form, encoding) in PRAAT_FILES.items():
                with self.subTest(name):
                    grid = speechkit.read_textgrid(data(name))
                    self.assertEqual((grid["form"], grid["encoding"]), (form, encoding))
                    out = os.path.join(d, name)
                    speechkit.write_textgrid(out, grid)
                    self.assertEqual(contents(out), contents(data(name)))

    def test_tiers_built_by_hand_write_as_praat_does(self):
        with Scratch() as d:
            for name, form in [("praat_short_utf16.TextGrid", "short"), ("praat_long_utf16.TextGrid", "long")]:
                with self.subTest(name):
                    out = os.path.join(d, name)
                    # Bounds from the times: 0 to the latest, 2.5; every tier the TextGrid's.
                    speechkit.write_textgrid(out, unicode_tiers(), form=form, encoding="utf-16")
                    self.assertEqual(contents(out), contents(data(name)))
            # Given here, the layout wins over the TextGrid's own.
            out = os.path.join(d, "again.TextGrid")
            speechkit.write_textgrid(out, speechkit.read_textgrid(data("praat_long_utf16.TextGrid")),
                                     form="short", encoding="utf-8")
            self.assertEqual(contents(out), contents(data("praat_short_utf8.TextGrid")))

    def test_another_tools_file_reads_back_the_same_in_its_layout(self):
        with Scratch() as d:
            grid = speechkit.read_textgrid(data("tool_bom_crlf.TextGrid"))
            self.assertEqual((grid["form"], grid["encoding"], grid["newline"]), ("long", "utf-8-sig", "\r\n"))
            self.assertEqual(grid["tiers"][0]["labels"], ['erste "Zeile"\nzweite Zeile', ""])
            out = os.path.join(d, "tool.TextGrid")
            speechkit.write_textgrid(out, grid)
            self.assertTrue(contents(out).startswith(b"\xef\xbb\xbfFile type = \"ooTextFile\"\r\n"))
            again = speechkit.read_textgrid(out)
            self.assertEqual(again["newline"], "\r\n")
            for a, b in zip(grid["tiers"], again["tiers"]):
                self.assertEqual(a["labels"], b["labels"])
                for key in ("start", "end", "time"):
                    if key in a:
                        self.assertEqual(a[key].tolist(), b[key].tolist())

    def test_saving_keeps_the_earlier_file(self):
        with Scratch() as d:
            out = os.path.join(d, "a.TextGrid")
            speechkit.write_textgrid(out, [{"name": "w", "start": [0], "end": [1], "labels": ["one"]}])
            first = contents(out)
            speechkit.write_textgrid(out, [{"name": "w", "start": [0], "end": [1], "labels": ["two"]}])
            self.assertEqual(contents(out + "~"), first)
            self.assertEqual(speechkit.read_textgrid(out)["tiers"][0]["labels"], ["two"])
            self.assertEqual(sorted(os.listdir(d)), ["a.TextGrid", "a.TextGrid~"])

    def test_times_out_of_order_are_warned_about_with_their_line(self):
        with Scratch() as d:
            path = os.path.join(d, "gap.TextGrid")
            with open(data("praat_long_ascii.TextGrid"), "rb") as f:
                text = f.read().replace(b"xmin = 1.25 ", b"xmin = 1.3 ", 1)
            with open(path, "wb") as f:
                f.write(text)
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                grid = speechkit.read_textgrid(path)
            self.assertEqual([str(w.message) for w in caught],
                             [path + ': line 29: interval 4 of tier 1 ("words") starts at 1.3 s, after interval 3 '
                              'ends (1.25 s): a gap between them'])
            self.assertTrue(all(w.category is RuntimeWarning for w in caught))
            self.assertEqual(grid["tiers"][0]["start"][3], 1.3)
            # Written as they are, with the same warning.
            with self.assertWarnsRegex(RuntimeWarning, "starts at 0.5 s, before interval 1 ends"):
                speechkit.write_textgrid(path, [{"name": "w", "start": [0, 0.5], "end": [1, 2], "labels": ["a", "b"]}])
            self.assertEqual(speechkit.read_textgrid(path)["tiers"][0]["start"].tolist(), [0, 0.5])

    def test_errors_say_what_and_where(self):
        with Scratch() as d:
            cut = os.path.join(d, "cut.TextGrid")
            with open(cut, "wb") as f:
                f.write(contents(data("praat_long_ascii.TextGrid"))[:300])
            ok = [{"name": "w", "start": [0], "end": [1], "labels": ["a"]}]
            out = os.path.join(d, "out.TextGrid")
            cases = [
                (OSError, "none.TextGrid: cannot read: No such file or directory",
                 lambda: speechkit.read_textgrid(os.path.join(d, "none.TextGrid"))),
                (ValueError, cut + ': line 16: the file ends where the end time (xmax) of interval 1 of tier 1 '
                 '("words") should be', lambda: speechkit.read_textgrid(cut)),
                (OSError, "cannot save", lambda: speechkit.write_textgrid(os.path.join(d, "no", "a.TextGrid"), ok)),
                (ValueError, "form is 'chronological', not 'long' or 'short'",
                 lambda: speechkit.write_textgrid(out, ok, form="chronological")),
                (ValueError, "encoding is 'utf-32'", lambda: speechkit.write_textgrid(out, ok, encoding="utf-32")),
                (ValueError, "newline must be", lambda: speechkit.write_textgrid(out, ok, newline="\r")),
                (ValueError, 'tier 1 ("w"): 2 starts, 1 ends and 1 labels',
                 lambda: speechkit.write_textgrid(out, [dict(ok[0], start=[0, 1])])),
                (ValueError, 'tier 1 ("p"): 1 times and 0 labels',
                 lambda: speechkit.write_textgrid(out, [{"name": "p", "time": [1], "labels": []}])),
                (ValueError, "kind is 'tones', not 'interval' or 'point'",
                 lambda: speechkit.write_textgrid(out, [dict(ok[0], kind="tones")])),
                (ValueError, "tier 1 has no 'name'", lambda: speechkit.write_textgrid(out, [{"start": [0]}])),
                (ValueError, "has no 'end'",
                 lambda: speechkit.write_textgrid(out, [{"name": "w", "start": [0], "labels": ["a"]}])),
                (ValueError, 'the end time of interval 1 of tier 1 ("w") is nan',
                 lambda: speechkit.write_textgrid(out, [dict(ok[0], end=[math.nan])])),
                (ValueError, "the TextGrid's end time is inf",
                 lambda: speechkit.write_textgrid(out, ok, xmax=math.inf)),
                (TypeError, "label 1 is 3, not a str", lambda: speechkit.write_textgrid(out, [dict(ok[0], labels=[3])])),
                (TypeError, "'labels' must be a list of str",
                 lambda: speechkit.write_textgrid(out, [dict(ok[0], labels="a")])),
                (TypeError, "'start' must be an array of times",
                 lambda: speechkit.write_textgrid(out, [dict(ok[0], start=["x"])])),
                (TypeError, "tiers must be a list", lambda: speechkit.write_textgrid(out, "words")),
                (TypeError, "tier 1 must be a dict", lambda: speechkit.write_textgrid(out, [["w"]])),
            ]
            for kind, message, call in cases:
                with self.subTest(message):
                    with self.assertRaisesRegex(kind, re.escape(message)):
                        call()
            # Nothing was written by the calls that failed.
            self.assertEqual(sorted(os.listdir(d)), ["cut.TextGrid"])


if __name__ == "__main__":
    unittest.main()
